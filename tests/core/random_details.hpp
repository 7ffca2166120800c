// Test fixture: random system details and attachment details for round-trip properties,
// drawn from a generator G that offers pick(n), coin(), opt_text(), opt_int(), opt_bool(),
// texts(), opt_json() (a kept payload; never a stored null) and any_json().
#pragma once

#include <utility>
#include <vector>

#include "core/model/entry.hpp"

namespace rz::core::test {

// Draws a random alternative of the two detail variants, system and attachment, and fills it
// member by member from the generator. The generator passes itself in, so the details share its
// random state with the entry around them. Values are matched to members by position alone, and a
// braced list is evaluated left to right, so a member added or moved in a record shifts the draws
// here. G also needs text(), which fills the hook infos.
template <class G>
model::SystemDetail random_system_detail(G& g) {
    using namespace model;
    // Values 0 to 3 have a case of their own and 4 falls to the default; a new alternative needs
    // both a case and a larger bound.
    switch (g.pick(5)) {
        case 0: {
            std::vector<HookInfo> infos(g.pick(3));
            for (auto& h : infos) h = HookInfo{g.text(), g.opt_int()};
            return StopHookSummary{g.opt_int(),  std::move(infos), g.texts(),     g.texts(),
                                   g.coin(),     g.opt_text(),     g.coin(),      g.opt_text()};
        }
        case 1: {
            CompactBoundary c{g.opt_text(), g.opt_int(), g.opt_int(), g.opt_int(), g.opt_int(), g.texts(), {}, {},
                              g.opt_text(), g.opt_bool()};
            // The segment and the messages are set on separate coins, so records with both, either
            // or neither can occur.
            if (g.coin()) c.preserved_segment = PreservedSegment{g.opt_text(), g.opt_text(), g.opt_text()};
            if (g.coin()) c.preserved_messages = PreservedMessages{g.opt_text(), g.texts(), g.texts()};
            return c;
        }
        case 2: return TurnDuration{g.opt_int(), g.opt_int(), g.opt_int(), g.opt_int()};
        case 3:
            return ModelRefusalFallback{g.opt_text(), g.opt_text(), g.opt_text(), g.opt_text(),
                                        g.opt_text(), g.opt_text(), g.texts(),    g.opt_text()};
        default: return OtherSystemDetail{g.any_json()};
    }
}

template <class G>
model::AttachmentDetail random_attachment_detail(G& g) {
    using namespace model;
    // Eight named kinds take 0 to 7 and the catch-all takes 8.
    switch (g.pick(9)) {
        case 0:
            return HookSuccess{g.opt_text(), g.opt_text(), g.opt_text(), g.opt_text(), g.opt_text(),
                               g.opt_text(), g.opt_text(), g.opt_int(),  g.opt_int()};
        case 1: return HookBlockingError{g.opt_text(), g.opt_text(), g.opt_text(), g.opt_json()};
        case 2:
            return HookNonBlockingError{g.opt_text(), g.opt_text(), g.opt_text(), g.opt_text(),
                                        g.opt_text(), g.opt_text(), g.opt_int(),  g.opt_int()};
        case 3:
            return HookCancelled{g.opt_text(), g.opt_text(), g.opt_text(), g.opt_text(),
                                 g.opt_int(),  g.opt_bool(), g.opt_int()};
        case 4: return HookAdditionalContext{g.opt_text(), g.opt_text(), g.opt_text(), g.texts()};
        case 5:
            return AsyncHookResponse{g.opt_text(), g.opt_text(), g.opt_text(), g.opt_text(),
                                     g.opt_text(), g.opt_int(),  g.opt_json()};
        case 6: return QueuedCommand{g.opt_text(), g.opt_text(), g.opt_text()};
        // The last member is a plain value and not an optional one, so a JSON null is a legal draw
        // here.
        case 7: return DeferredToolsDelta{g.texts(), g.texts(), g.any_json()};
        default: return OtherAttachment{g.any_json()};
    }
}

}  // namespace rz::core::test
