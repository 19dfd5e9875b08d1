#pragma once
// What the workspace tells the views it hosts: each event is emitted on the
// model's emitter (Model::events) after the update that caused it, so a
// view subscribes (ui::Context::subscribe) without naming the workspace.

namespace varlith::workspace::events {

// The entity the events come from; it holds nothing.
struct Emitter {};

}  // namespace varlith::workspace::events
