// Publication keeps the Python list and its strings consistent while the interpreter lock
// is given up: the list's length is read again after the first admission, each item is
// held by a reference of our own before its text is taken, and both admissions are made
// before any record is copied, so an oversized page costs nothing.
#include "py/snapshot_publish.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status/liveness.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/protocol/arguments.hpp"
#include "core/snapshot/service/ops/owned_projection.hpp"
#include "core/support/accounting.hpp"
#include "py/declare.hpp"
#include "py/snapshot_methods.hpp"
#include "py/snapshot_store.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py::snapshot {

namespace {

namespace se = core::status;
namespace ss = core::snapshot_service;
namespace snapshot_protocol = core::snapshot_protocol;
using core::value::Value;

// Multiplied by the list length to size the first admission: 100 records ask for 2400 bytes.
constexpr std::uint64_t kRecordSlotBytes = 24;
// Python counts a string's length in code points, and UTF-8 needs at most four bytes for one. The
// product is therefore an upper bound that can be admitted before any string is encoded.
constexpr std::uint64_t kBytesPerCharacter = 4;

// The page as a str, and only then its reservation dropped.
PyObject* page_result(ss::OwnedPage page) {
    // The reservation moves into an optional so that release_unlocked can empty it. It is dropped
    // even when str_of fails and text is nullptr.
    std::optional<ss::AdmittedBytes> reservation(std::move(page.reservation));
    PyObject* text = str_of(page.text);
    release_unlocked(reservation);
    return text;
}

}  // namespace

// Works in stages: bind the arguments, read the documents, admit the slots, take hold of the
// items, admit their text, then publish. The lock is given up for the documents, both admissions
// and the publishing, so Python state seen before one of these must be checked again or held by a
// reference.
PyObject* publish_projection_call(const ss::OwnerHandle& owner, PyObject* args, PyObject* kwargs) {
    auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStorePublishProjection>(args, kwargs);
    if (!b) return nullptr;
    auto request_text = arg_str((*b)[0], "request_json");
    if (!request_text) return nullptr;
    auto context_text = arg_str((*b)[1], "context_json");
    if (!context_text) return nullptr;
    auto token = cancellation_arg((*b)[2], "cancel");
    if (!token) return nullptr;
    auto metadata_text = arg_str((*b)[3], "metadata_json");
    if (!metadata_text) return nullptr;
    auto field = arg_str((*b)[4], "field");
    if (!field) return nullptr;
    PyObject* list = arg_list((*b)[5], "records_json");
    if (!list) return nullptr;
    auto usage_text = arg_str((*b)[6], "usage_json");
    if (!usage_text) return nullptr;
    auto work_text = arg_str((*b)[7], "work_json");
    if (!work_text) return nullptr;

    const std::uint64_t n = static_cast<std::uint64_t>(PyList_Size(list));
    // Refusing here comes before any JSON is read, and it also bounds the n that the first
    // admission is computed from.
    if (n > ss::kOwnedRecordBound) return snapshot_operation_error(se::Error::output_limit("too many owned records"));

    // Groups the five parsed values so that one Result carries them all or the first error.
    struct Documents {
        Value request, context, metadata, usage, work;
    };
    std::optional<se::Result<Documents>> read;
    unlocked([&] {
        read.emplace([&]() -> se::Result<Documents> {
            Documents d;
            d.request = RZ_TRY(snapshot_protocol::read_json_argument(*request_text, snapshot_protocol::SnapshotSchema::projection_request));
            d.context = RZ_TRY(snapshot_protocol::read_json_argument(*context_text, snapshot_protocol::SnapshotSchema::call_context));
            // The metadata is parsed under a byte limit without a schema, unlike the other four
            // documents.
            d.metadata = RZ_TRY(snapshot_protocol::parse_json_argument(*metadata_text, snapshot_protocol::kMaxJsonArgumentBytes));
            d.usage = RZ_TRY(snapshot_protocol::read_json_argument(*usage_text, snapshot_protocol::SnapshotSchema::usage));
            d.work = RZ_TRY(snapshot_protocol::read_json_argument(*work_text, snapshot_protocol::SnapshotSchema::work_counts));
            return d;
        }());
    });
    if (!read->ok()) return snapshot_operation_error(read->error());
    const Documents& docs = **read;
    const auto deadline_member = core::snapshot_budget::require_count_field(docs.request, "deadline_unix_ms");
    // Relies on the projection_request schema, which has already accepted the document; if that
    // schema stops requiring deadline_unix_ms, this assertion no longer holds.
    RZ_ASSERT(deadline_member.ok(), "validated deadline");
    const std::uint64_t deadline = *deadline_member;
    if (auto live = core::status::check_request_live(*token, deadline); !live.ok())
        return snapshot_operation_error(live.error());

    // Once this is filled, each return below gives it back through release_unlocked first. A new
    // early return has to do the same.
    std::optional<ss::AdmittedBytes> slots;
    {
        std::optional<se::Result<ss::AdmittedBytes>> admitted;
        unlocked([&] {
            admitted.emplace(ss::admit_owned_projection_output(*owner, docs.context, *token,
                                                               core::support::saturating_mul(kRecordSlotBytes, n)));
        });
        if (!admitted->ok()) return snapshot_operation_error(admitted->error());
        slots.emplace(std::move(**admitted));
    }
    // Other threads ran while the lock was given up: the slots were admitted for n items.
    if (static_cast<std::uint64_t>(PyList_Size(list)) > n) {
        // Only growth is refused. If 10 items were admitted and 7 remain, the reservation still
        // covers them and the call goes on with 7.
        release_unlocked(slots);
        return snapshot_operation_error(se::Error::invalid_request("record list grew during admission"));
    }
    std::vector<Ref> items;
    items.reserve(static_cast<std::size_t>(PyList_Size(list)));
    std::uint64_t characters = 0;
    // The loop gives up the lock only on paths that return, so the list is not left to other
    // threads between two items.
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
        // The list's own reference is only borrowed. Taking another keeps the string alive if a
        // different thread removes it from the list during a later unlocked section.
        Ref item = Ref::borrow(PyList_GetItem(list, i));
        // The exact check also refuses subclasses of str.
        if (!PyUnicode_CheckExact(item.get())) {
            release_unlocked(slots);
            raise_not_instance(item.get(), "str", "records_json");
            return nullptr;
        }
        const Py_ssize_t length = PyUnicode_GetLength(item.get());
        if (length < 0) {
            release_unlocked(slots);
            return nullptr;
        }
        // The sum is tested for wrapping before it is compared with the bound, since a wrapped
        // total could look small.
        if (__builtin_add_overflow(characters, static_cast<std::uint64_t>(length), &characters)) {
            release_unlocked(slots);
            return snapshot_operation_error(se::Error::output_limit("owned record length overflow"));
        }
        // A character takes at least one byte in UTF-8, so a count above the byte bound cannot
        // fit. The converse does not hold: a count below it may still encode to more bytes.
        if (characters > ss::kOwnedRawBytesBound) {
            release_unlocked(slots);
            return snapshot_operation_error(se::Error::output_limit("owned records exceed byte limit"));
        }
        items.push_back(std::move(item));
    }
    std::optional<ss::AdmittedBytes> texts_reserved;
    {
        // The second admission covers the text at its largest: 1000 characters ask for 4000 bytes,
        // even if all are ASCII and need 1000.
        std::optional<se::Result<ss::AdmittedBytes>> admitted;
        unlocked([&] {
            admitted.emplace(ss::admit_owned_projection_output(
                *owner, docs.context, *token, core::support::saturating_mul(kBytesPerCharacter, characters)));
        });
        if (!admitted->ok()) {
            release_unlocked(slots);
            return snapshot_operation_error(admitted->error());
        }
        texts_reserved.emplace(std::move(**admitted));
    }
    // From here on both reservations are held, so exits call this and not release_unlocked on one
    // of them. The later reservation goes first.
    const auto give_back = [&] {
        release_unlocked(texts_reserved);
        release_unlocked(slots);
    };
    // Checked again because the admissions ran since the first check, and the deadline may have
    // passed or the token been cancelled meanwhile.
    if (auto live = core::status::check_request_live(*token, deadline); !live.ok()) {
        give_back();
        return snapshot_operation_error(live.error());
    }
    // Views into the UTF-8 form each kept str caches; they live as long as `items`.
    std::vector<std::string_view> texts;
    texts.reserve(items.size());
    for (const Ref& item : items) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item.get(), &size);
        // A string with a lone surrogate has no UTF-8 form; the conversion then fails with the
        // Python error already set, so nullptr is all that has to be returned.
        if (utf8 == nullptr) {
            give_back();
            return nullptr;
        }
        texts.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    std::optional<se::Result<ss::OwnedPage>> page;
    // The views can be read without the lock because a str does not change and items keeps each
    // one alive.
    unlocked([&] {
        page.emplace(ss::publish_owned_projection(*owner, docs.request, docs.context, *token, docs.metadata, *field,
                                                  texts, docs.usage, docs.work));
    });
    if (!page->ok()) {
        give_back();
        return snapshot_operation_error(page->error());
    }
    // This may be nullptr with the Python error set; the clean-up below runs either way and the
    // value is returned as it is.
    PyObject* result = page_result(std::move(**page));
    texts.clear();
    give_back();
    return result;
}

// Takes no list, so there is nothing to count or hold across the two unlocked sections. The
// context must be read successfully before the cursor is used to resume.
PyObject* resume_projection_call(const ss::OwnerHandle& owner, PyObject* args, PyObject* kwargs) {
    auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStoreResumeProjection>(args, kwargs);
    if (!b) return nullptr;
    auto cursor = arg_str((*b)[0], "cursor");
    if (!cursor) return nullptr;
    auto context_text = arg_str((*b)[1], "context_json");
    if (!context_text) return nullptr;
    auto token = cancellation_arg((*b)[2], "cancel");
    if (!token) return nullptr;
    if (cursor->size() > kCursorBytes)
        return snapshot_operation_error(se::Error::invalid_request("projection cursor exceeds byte limit"));
    std::optional<se::Result<Value>> context;
    unlocked([&] {
        context.emplace(snapshot_protocol::read_json_argument(*context_text, snapshot_protocol::SnapshotSchema::call_context));
    });
    if (!context->ok()) return snapshot_operation_error(context->error());
    // Three layers: the outer optional is filled by the unlocked run, the Result tells failure
    // from success, and the inner optional tells whether there is a page. Hence **page tests for a
    // page and ***page is the page itself.
    std::optional<se::Result<std::optional<ss::OwnedPage>>> page;
    unlocked([&] {
        page.emplace(ss::resume_owned_projection(*owner, *cursor, **context, *token));
    });
    if (!page->ok()) return snapshot_operation_error(page->error());
    if (!**page) Py_RETURN_NONE;
    return page_result(std::move(***page));
}

}  // namespace rz::py::snapshot
