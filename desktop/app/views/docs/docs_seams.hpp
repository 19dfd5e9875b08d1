#pragma once
// The test driver's look at a documents tab: its `docs` command.

#include <functional>

#include "desktop/app/workspace/api/item.hpp"
#include "desktop/ui/test/commands.hpp"

namespace varlith::docs {

// `docs`: the state of the documents view of the active tab, as one JSON
// line through `say`; "no documents tab" when the active tab shows none.
// `doc ID`: one loaded document's entry. `doc-edit ID MS TEXT`: TEXT added at
// the end of the document as its editor writes it, then the clock moved by
// MS, without waiting for what that starts.
void add_docs_seams(ui::test::CommandTable& table, ui::App& app,
                    std::function<workspace::api::ItemHandle()> active_item,
                    std::function<void(const std::string&)> say);

}  // namespace varlith::docs
