#pragma once
// The test driver's look at a documents tab: its `docs` command.

#include <functional>

#include "desktop/app/workspace/api/item.hpp"
#include "desktop/ui/test/commands.hpp"

namespace varlith::docs {

// `docs`: the state of the documents view of the active tab, as one JSON
// line through `say`; "no documents tab" when the active tab shows none.
void add_docs_seams(ui::test::CommandTable& table, ui::App& app,
                    std::function<workspace::api::ItemHandle()> active_item,
                    std::function<void(const std::string&)> say);

}  // namespace varlith::docs
