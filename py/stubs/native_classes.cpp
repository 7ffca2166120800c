// Stub declarations of the classes of the default module (their methods are declared beside
// their bindings, py/declare.hpp).
#include "py/stubs/records.hpp"

namespace rz::py::stubs {
namespace {

// The empty module path leaves the class in the generator's default module. Module and name are
// spelled twice, as text and as arguments of class_identity, and nothing ties the two spellings,
// so a rename has to change both.
constexpr ClassRecord kNativeCorrectionLog{"", "NativeCorrectionLog", {}, {}, &class_identity<"", "NativeCorrectionLog">, false};

constexpr char kWatchTailerDoc[] =
    "A stateful tail over the transcript tree: one `tick` per poll, holding the\n"
    "per-file cursors between calls. The Python facade wraps it in the async\n"
    "poll-forever loop.";
constexpr ClassRecord kWatchTailer{"", "WatchTailer", kWatchTailerDoc, {}, &class_identity<"", "WatchTailer">, false};

constexpr ClassRecord kParseStream{"", "ParseStream", {}, {}, &class_identity<"", "ParseStream">, false};

constexpr ClassRecord kSpecMatcher{"", "SpecMatcher", {}, {}, &class_identity<"", "SpecMatcher">, false};

constexpr ClassRecord kNativeFeedbackStore{"", "NativeFeedbackStore", {}, {}, &class_identity<"", "NativeFeedbackStore">, false};

// The path is written out here, so the identity is a different template instance from
// class_identity<"", "NativeSnapshotStore">. A member block joins this class only if it uses the
// same spelling.
constexpr ClassRecord kNativeSnapshotStore{"re_zizavezozi._native", "NativeSnapshotStore", {}, {}, &class_identity<"re_zizavezozi._native", "NativeSnapshotStore">, false};

constexpr ClassRecord kNativeSnapshotScope{"re_zizavezozi._native", "NativeSnapshotScope", {}, {}, &class_identity<"re_zizavezozi._native", "NativeSnapshotScope">, false};

constexpr ClassRecord kSnapshotCancellation{"re_zizavezozi._native", "SnapshotCancellation", {}, {}, &class_identity<"re_zizavezozi._native", "SnapshotCancellation">, false};
}  // namespace

Records native_class_records() {
    // Static, because the returned spans point into this array and outlive the call.
    static constexpr const ClassRecord* classes[] = {
        &kNativeCorrectionLog,
        &kWatchTailer,
        &kParseStream,
        &kSpecMatcher,
        &kNativeFeedbackStore,
        &kNativeSnapshotStore,
        &kNativeSnapshotScope,
        &kSnapshotCancellation,
    };
    // The second span is empty: no member blocks are listed here.
    return {classes, {}};
}

}  // namespace rz::py::stubs
