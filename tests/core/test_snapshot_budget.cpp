// The snapshot owner's foundations: error kinds and fixed texts, request limits and the
// liveness check, named locks and their poisoning, counters, gauges, accounting guards,
// size measures, the small readers of resolution rows and query members, and the table
// reader of request records.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/guards.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/budget/measures.hpp"
#include "core/snapshot/budget/readers.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/codec/record.hpp"
#include "core/snapshot/budget/scope_work.hpp"
#include "core/snapshot/protocol/arguments.hpp"
#include "core/support/assert.hpp"
#include "core/support/clock.hpp"
#include "core/value/size_estimate.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core;
using status::Error;
using status::ErrorKind;
using support::InvariantViolation;
using test::json;

// The largest 64-bit count, used below as the point where sums saturate or overflow and as a
// deadline that does not expire.
constexpr std::uint64_t kMax = ~std::uint64_t{0};

// ---- Errors ----

TEST(OwnerErrorsTest, KindsCarryTheirStatusWords) {
    // The rows stand in the order of the enumerators, because the loop below compares each kind's
    // numeric value with its row index. Inserting or reordering a kind therefore has to show up
    // here.
    const std::pair<status::ErrorKind, std::string_view> table[] = {
        {status::ErrorKind::incomplete, "incomplete"},
        {status::ErrorKind::missing, "missing"},
        {status::ErrorKind::changed, "changed"},
        {status::ErrorKind::source_limit, "source_limit"},
        {status::ErrorKind::entry_limit, "entry_limit"},
        {status::ErrorKind::retained_limit, "retained_limit"},
        {status::ErrorKind::lease_limit, "lease_limit"},
        {status::ErrorKind::output_limit, "output_limit"},
        {status::ErrorKind::deadline, "deadline"},
        {status::ErrorKind::cancelled, "cancelled"},
        {status::ErrorKind::parse_error, "parse_error"},
        {status::ErrorKind::permission_denied, "permission_denied"},
        {status::ErrorKind::stale_handle, "stale_handle"},
        {status::ErrorKind::stale_cursor, "stale_cursor"},
        {status::ErrorKind::invalid_request, "invalid_request"},
    };
    static_assert(sizeof(status::ErrorKind) == 1);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(table[i].first), i) << table[i].second;
        EXPECT_EQ(status::error_kind_word(table[i].first), table[i].second);
    }
}

TEST(OwnerErrorsTest, FixedMessagesAndTheirKinds) {
    using K = status::ErrorKind;
    // Most rows are invalid requests; a consumed cursor, a differing session, an output limit and
    // a bad line carry kinds of their own, so the kind cannot be inferred from the function
    // returning an error.
    const std::tuple<status::Error, std::string_view, K> table[] = {
        {snapshot_budget::missing_handle_error(), "missing handle", K::invalid_request},
        {snapshot_budget::missing_policy_error(), "missing policy", K::invalid_request},
        {snapshot_budget::unregistered_policy_error(), "policy version is not registered with this owner", K::invalid_request},
        {snapshot_budget::window_not_json_text_error(), "window must be JSON text", K::invalid_request},
        {snapshot_budget::publication_requires_limits_error(), "publication requires limits", K::invalid_request},
        {snapshot_budget::invalid_sidechain_record_error(), "invalid sidechain record", K::invalid_request},
        {snapshot_budget::classifier_cursor_consumed_error(), "classifier cursor already consumed", K::stale_cursor},
        {snapshot_budget::candidate_session_differs_error(), "candidate source session differs from requested identity",
         K::changed},
        {snapshot_budget::preview_chars_overflow_error(), "preview_chars overflow", K::invalid_request},
        {snapshot_budget::capture_anchor_not_found_error(), "capture anchor not found", K::invalid_request},
        {snapshot_budget::invalid_request_error("x y"), "x y", K::invalid_request},
        {snapshot_budget::projection_request_error("p"), "p", K::invalid_request},
        {snapshot_budget::string_error_value("owned text"), "owned text", K::invalid_request},
        {snapshot_budget::output_limit_error_value("context output limit"), "context output limit", K::output_limit},
        {snapshot_budget::parse_error_value("bad line"), "bad line", K::parse_error},
    };
    for (const auto& [error, message, kind] : table) {
        EXPECT_EQ(error.message, message);
        EXPECT_EQ(error.kind, kind) << message;
    }
    EXPECT_EQ(snapshot_budget::kHydrationWorkIncomplete, "hydration work incomplete");
}

TEST(OwnerErrorsTest, AnErrorOwnsAnExactCopyOfItsText) {
    // The string keeps a buffer of at least 100 bytes after shrinking to 3 characters, so merely
    // moving it into the error would carry the oversized buffer along.
    std::string text(100, 'a');
    text.resize(3);
    const status::Error e = snapshot_budget::string_error_value(std::move(text));
    EXPECT_EQ(e.message, "aaa");
    // Compared with a freshly built string, because the capacity of a short string depends on the
    // standard library.
    EXPECT_EQ(e.message.capacity(), std::string("aaa").capacity());
}

TEST(OwnerErrorsTest, CandidateSessionIsCheckedAsChanged) {
    // When the two ids agree, the document passes through unchanged as the result; when they
    // differ, the result is an error and the document is not returned.
    auto same = snapshot_budget::check_candidate_session("s1", "s1", json(R"({"a":1})"));
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, json(R"({"a":1})"));
    auto other = snapshot_budget::check_candidate_session("s1", "s2", json("{}"));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().kind, status::ErrorKind::changed);
}

TEST(OwnerErrorsTest, OsErrorsAreWordedWithTheirNumber) {
    using K = status::ErrorKind;
    // An empty text asks for the system's wording followed by the number, while a given text is
    // used as it stands. ENOENT means missing, EACCES and EPERM mean permission denied, and the
    // other codes tried here fall to changed.
    const std::tuple<support::OsError, std::string_view, K> table[] = {
        {{ENOENT, {}}, "No such file or directory (os error 2)", K::missing},
        {{EACCES, {}}, "Permission denied (os error 13)", K::permission_denied},
        {{EPERM, {}}, "Operation not permitted (os error 1)", K::permission_denied},
        {{EIO, {}}, "Input/output error (os error 5)", K::changed},
        {{EINVAL, std::string(snapshot_budget::kNulInPathText)}, "file name contained an unexpected NUL byte", K::changed},
    };
    for (const auto& [os, message, kind] : table) {
        const status::Error e = snapshot_budget::os_error_value(os);
        EXPECT_EQ(e.message, message);
        EXPECT_EQ(e.kind, kind) << message;
    }
}

// ---- Limits and required members ----

std::string limits_request(std::string_view limits_body, std::string_view beside = R"(,"deadline_unix_ms":99)") {
    // The second argument follows the closing brace of the limits, so it has to begin with a
    // comma. Passing an empty one leaves the deadline out.
    return std::string(R"({"limits":{)") + std::string(limits_body) + "}" + std::string(beside) + "}";
}
// The values 1 to 7 are all different, so a limit read into the wrong field would show in the
// comparison.
constexpr std::string_view kAllSeven =
    R"("max_read_bytes":1,"max_source_read_bytes":2,"max_events":3,"max_items":4,)"
    R"("max_output_bytes":5,"max_discovery_entries":6,"max_sources":7)";

TEST(OwnerLimitsTest, ReadsTheSevenLimitsAndTheDeadlineBeside) {
    auto limits = snapshot_budget::read_request_limits(json(limits_request(kAllSeven)));
    ASSERT_TRUE(limits.ok()) << limits.error().message;
    EXPECT_EQ(*limits, (snapshot_budget::Limits{1, 2, 3, 4, 5, 6, 7, 99}));
}

TEST(OwnerLimitsTest, BadLimitsFailWithTheFirstMissingMember) {
    const std::string seven(kAllSeven);
    // Members are checked in a fixed order: the limits object, the seven counts, then the
    // deadline. With max_read_bytes negative and max_source_read_bytes a string, the first is
    // reported. A deadline inside the limits does not count, and 18446744073709551616 is one more
    // than 64 bits can hold.
    const std::pair<std::string, std::string_view> table[] = {
        {R"({"deadline_unix_ms":1})", "missing limits"},
        {"[]", "missing limits"},
        {limits_request(kAllSeven, ""), "missing count deadline_unix_ms"},
        {limits_request(seven + R"(,"deadline_unix_ms":5)", ""), "missing count deadline_unix_ms"},
        {R"({"limits":5,"deadline_unix_ms":1})", "missing count max_read_bytes"},
        {limits_request(R"("max_read_bytes":1)"), "missing count max_source_read_bytes"},
        {limits_request(R"("max_source_read_bytes":2,"max_events":3)"), "missing count max_read_bytes"},
        {limits_request(R"("max_read_bytes":-1,"max_source_read_bytes":"x")"), "missing count max_read_bytes"},
        {limits_request(kAllSeven, R"(,"deadline_unix_ms":1.5)"), "missing count deadline_unix_ms"},
        {limits_request(kAllSeven, R"(,"deadline_unix_ms":null)"), "missing count deadline_unix_ms"},
        {limits_request(kAllSeven, R"(,"deadline_unix_ms":18446744073709551616)"), "missing count deadline_unix_ms"},
    };
    for (const auto& [text, message] : table) {
        auto limits = snapshot_budget::read_request_limits(json(text));
        ASSERT_FALSE(limits.ok()) << text;
        EXPECT_EQ(limits.error().message, message) << text;
        EXPECT_EQ(limits.error().kind, status::ErrorKind::invalid_request);
    }
}

TEST(ScopeLimits, ReadsTheSevenLimitsInOrderAndTheDeadline) {
    auto doc = snapshot_protocol::read_json_argument(
        R"({"deadline_unix_ms":9007199254740991,"limits":{"max_read_bytes":1,"max_source_read_bytes":2,"max_events":3,)"
        R"("max_items":2.0e2,"max_output_bytes":5,"max_discovery_entries":6,"max_sources":7}})",
        snapshot_protocol::SnapshotSchema::scope_limits);
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    // Unlike read_required_count, this reader accepts a whole number in exponent form: 2.0e2
    // becomes 200. The deadline is 2^53 - 1, and it may stand before the limits in the text.
    EXPECT_EQ(snapshot_budget::read_scope_limits(doc.value()), (status::Limits{1, 2, 3, 200, 5, 6, 7, 9007199254740991u}));
}

TEST(ScopeLimits, ADocumentThatSkippedValidationBreaksAnInvariant) {
    // These texts go straight to the reader without passing the schema. The reader takes
    // validation as its precondition, so a missing or mistyped member is raised as a broken
    // invariant and not returned as a request error.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"deadline_unix_ms":1})", "validated scope limits"},
        {R"({"deadline_unix_ms":1,"limits":{"max_read_bytes":1}})", "validated integer"},
        {R"({"limits":)" R"({"max_read_bytes":1,"max_source_read_bytes":1,"max_events":1,"max_items":1,)"
         R"("max_output_bytes":1,"max_discovery_entries":1,"max_sources":-1},"deadline_unix_ms":1})",
         "validated integer"},
        {R"({"limits":)" R"({"max_read_bytes":1,"max_source_read_bytes":1,"max_events":1,"max_items":1,)"
         R"("max_output_bytes":1,"max_discovery_entries":1,"max_sources":1},"deadline_unix_ms":"1"})",
         "validated deadline"},
    };
    for (const auto& [text, statement] : cases) {
        try {
            (void)snapshot_budget::read_scope_limits(json(text));
            // Reached only if the reader accepted the document without throwing.
            ADD_FAILURE() << text;
        } catch (const support::InvariantViolation& e) {
            // The statement is searched for within the message, so text around it does not matter.
            EXPECT_NE(std::string(e.what()).find(statement), std::string::npos) << e.what();
        }
    }
}

TEST(OwnerLimitsTest, RequiredCounts) {
    // An empty expectation means refusal. Only integer notation counts: 10.0 and 1e1 are whole
    // numbers but are refused, while the largest 64-bit value is accepted.
    const std::pair<std::string_view, std::optional<std::uint64_t>> table[] = {
        {R"({"n":10})", 10},
        {R"({"n":0})", 0},
        {R"({"n":18446744073709551615})", kMax},
        {R"({"n":10.0})", std::nullopt},
        {R"({"n":1e1})", std::nullopt},
        {R"({"n":"10"})", std::nullopt},
        {R"({"n":-1})", std::nullopt},
        {R"({"n":true})", std::nullopt},
        {R"({"m":1})", std::nullopt},
        {R"([10])", std::nullopt},
    };
    for (const auto& [text, expected] : table) {
        auto n = snapshot_budget::read_required_count(json(text), "n");
        if (expected) {
            ASSERT_TRUE(n.ok()) << text;
            EXPECT_EQ(*n, *expected);
        } else {
            ASSERT_FALSE(n.ok()) << text;
            EXPECT_EQ(n.error().message, "missing count n");
            // Both functions must refuse with the same error, so callers can use either without a
            // change in what is reported.
            EXPECT_EQ(snapshot_budget::require_count_field(json(text), "n").error(), n.error());
        }
    }
}

TEST(OwnerLimitsTest, RequiredStrings) {
    // Named, because the text read from it below is a view into this value and must not outlive
    // it.
    const value::Value object = json(R"({"s":"text","n":1,"z":null})");
    auto s = snapshot_budget::read_required_str(object, "s");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, "text");
    EXPECT_EQ(s->data(), object.find("s")->as_string().data());  // borrowed, not copied
    // A number, a null and an absent member are refused with the same message, so the error does
    // not tell them apart.
    for (std::string_view name : {"n", "z", "absent"}) {
        auto bad = snapshot_budget::require_str_field(object, name);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error(), status::Error::invalid_request("missing string " + std::string(name)));
    }
    // An array that contains the text "s" still has no member of that name.
    EXPECT_FALSE(snapshot_budget::read_required_str(json(R"(["s"])"), "s").ok());
}

TEST(OwnerLimitsTest, ProjectionObjectsAndPreparedDiskBytes) {
    // An object without members is enough; the check looks at the type and not at the content.
    EXPECT_TRUE(snapshot_budget::require_projection_objects(json("{}")).ok());
    for (std::string_view text : {"[]", "null", "1", R"("x")"}) {
        auto r = snapshot_budget::require_projection_objects(json(text));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "projection metadata and counters must be objects");
    }
    // The default is 2147483648, or 2^31 bytes. A text, a negative, a fraction or a document that
    // is no object falls back to it without an error, but an explicit 0 is kept and does not mean
    // "use the default".
    const std::pair<std::string_view, std::uint64_t> table[] = {
        {"{}", 2147483648},
        {R"({"max_prepared_disk_bytes":"10"})", 2147483648},
        {R"({"max_prepared_disk_bytes":-5})", 2147483648},
        {R"({"max_prepared_disk_bytes":2.5})", 2147483648},
        {R"({"max_prepared_disk_bytes":10})", 10},
        {R"({"max_prepared_disk_bytes":0})", 0},
        {"[]", 2147483648},
    };
    for (const auto& [text, expected] : table) EXPECT_EQ(snapshot_budget::read_max_prepared_disk_bytes(json(text)), expected) << text;
}

// ---- Liveness ----

TEST(OwnerLivenessTest, CancellationFirstThenTheDeadline) {
    // The token is a shared atomic byte: 0 while the request runs, 1 once it is cancelled.
    auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
    auto cancelled = std::make_shared<std::atomic<std::uint8_t>>(1);
    struct Case {
        const status::CancellationToken* token;
        std::uint64_t deadline;
        std::uint64_t now;
        std::optional<status::ErrorKind> fails;
    };
    // An empty token cannot be cancelled, but the deadline still applies to it, as the last two
    // rows show.
    const status::CancellationToken none;
    // The deadline itself is already too late: 1000 is live at 999 and expired at 1000. A request
    // both cancelled and expired is reported as cancelled. The largest deadline stays live even
    // when the clock shows that same value.
    const Case table[] = {
        {&token, 1000, 999, std::nullopt},
        {&token, 1000, 1000, status::ErrorKind::deadline},
        {&token, 1000, 5000, status::ErrorKind::deadline},
        {&cancelled, 1000, 5000, status::ErrorKind::cancelled},
        {&cancelled, kMax, 0, status::ErrorKind::cancelled},
        {&token, kMax, kMax, std::nullopt},
        {&none, 1000, 999, std::nullopt},
        {&none, 0, 0, status::ErrorKind::deadline},
    };
    for (const Case& c : table) {
        // The time is passed in, so the outcome at the exact boundary does not depend on when the
        // test runs.
        auto r = status::check_request_live_at(*c.token, c.deadline, c.now);
        if (!c.fails) {
            EXPECT_TRUE(r.ok()) << c.deadline << " at " << c.now;
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, *c.fails);
        EXPECT_EQ(r.error().message,
                  *c.fails == status::ErrorKind::cancelled ? "request cancelled" : "request deadline expired");
    }
}

TEST(OwnerLivenessTest, TheWallClockAndACancelFromAnotherThread) {
    auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
    const std::uint64_t now = support::now_unix_ms();
    EXPECT_TRUE(status::check_request_live(token, now + 60'000).ok());
    EXPECT_EQ(status::check_request_live(token, now).error().kind, status::ErrorKind::deadline);
    // Joining before the next check guarantees that the store has happened and is visible to this
    // thread.
    std::thread([token] { token->store(1); }).join();
    // With no deadline in play, the cancellation alone must end the request.
    EXPECT_EQ(status::check_request_live(token, status::kNoDeadline).error().kind, status::ErrorKind::cancelled);
}

// The coarse clock answers far from a deadline; near it the exact clock decides, so the
// answer is the exact clock's at every offset around now.
TEST(OwnerLivenessTest, ADeadlineNearNowIsDecidedByTheExactClock) {
    // The small offsets fall where a coarse clock could still show an older time than the exact
    // one; the 60 second offsets lie far outside that range.
    for (std::int64_t offset : {-60'000, -20, -1, 0, 1, 2, 5, 20, 60'000}) {
        const std::uint64_t before = support::now_unix_ms();
        // A negative offset is converted to unsigned and wraps, which gives the intended earlier
        // time: adding -20 this way yields 20 less than before.
        const std::uint64_t deadline = before + offset;
        const bool live = support::now_before_unix_ms(deadline);
        const std::uint64_t after = support::now_unix_ms();
        // The clock read in between lies in [before, after].
        if (deadline <= before) {
            EXPECT_FALSE(live) << offset;
        }
        if (deadline > after) {
            EXPECT_TRUE(live) << offset;
        }
    }
    EXPECT_TRUE(support::now_before_unix_ms(status::kNoDeadline));
    EXPECT_FALSE(support::now_before_unix_ms(0));
}

// ---- Real paths ----

TEST(OwnerRealpathTest, CanonicalPathsAndRefusedInputs) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("rz-owner-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    auto resolved = snapshot_budget::resolve_realpath((dir / "link" / "." ).string());
    ASSERT_TRUE(resolved.ok());
    // The expected path is canonicalised as well, because the temporary directory may itself be
    // reached through a link.
    EXPECT_EQ(*resolved, std::filesystem::canonical(dir / "real").string());
    EXPECT_EQ(snapshot_budget::resolve_realpath((dir / "absent").string()).error().code, ENOENT);
    std::filesystem::remove_all(dir);

    // The explicit length 6 keeps the NUL and the x after it; without it the string would end at
    // "/tmp". The path is refused as a whole and not cut at the NUL.
    EXPECT_EQ(snapshot_budget::resolve_realpath(std::string("/tmp\0x", 6)).error(), (support::OsError{EINVAL, std::string(snapshot_budget::kNulInPathText)}));

    // Below the platform limit the system is asked (and finds nothing); at it, it is not.
    std::string below = "/";
    while (below.size() < PATH_MAX - 1) below += below.size() % 100 == 99 ? '/' : 'a';
    // The loop puts a slash at each index ending in 99, so no component exceeds 99 characters.
    // That stays below the usual limit for one name and leaves the total length as the deciding
    // factor.
    ASSERT_EQ(below.size(), PATH_MAX - 1);
    EXPECT_EQ(snapshot_budget::resolve_realpath(below).error().code, ENOENT);
    // One more character makes the length PATH_MAX, and the error changes from not found to too
    // long.
    EXPECT_EQ(snapshot_budget::resolve_realpath(below + "a").error().code, ENAMETOOLONG);
}

// ---- Named locks ----

TEST(OwnerNamedMutexTest, AFailureWhileHeldPoisonsTheLockByName) {
    ledger::Guarded<int> policies("policies", 0);
    try {
        // The handle is destroyed while the exception unwinds, and that is what marks the lock as
        // poisoned.
        auto locked = policies.lock();
        *locked = 1;
        throw std::runtime_error("internal");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(policies.poisoned());
    // Tried twice to show that the refusal does not clear the poison.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            (void)policies.lock();
            ADD_FAILURE() << "a poisoned lock is refused";
        } catch (const InvariantViolation& e) {
            // The message is the name given at construction and nothing else, so a failure tells
            // which lock was affected.
            EXPECT_STREQ(e.what(), "policies");
            EXPECT_NE(dynamic_cast<const ledger::LockPoisoned*>(&e), nullptr);
        }
    }
    // The non-blocking attempt throws too; an empty result would look like a lock that is merely
    // busy.
    EXPECT_THROW((void)policies.try_lock(), ledger::LockPoisoned);
}

TEST(OwnerNamedMutexTest, AnOrdinaryEndDoesNotPoisonAndReentryIsRefused) {
    ledger::Guarded<int> state("snapshot state", 0);
    { *state.lock() += 1; }
    EXPECT_FALSE(state.poisoned());
    {
        auto held = state.lock();
        // A second lock by the holding thread would otherwise wait for itself, so it is raised as
        // a broken invariant, and the non-blocking attempt raises it as well.
        EXPECT_THROW((void)state.lock(), InvariantViolation);
        EXPECT_THROW((void)state.try_lock(), InvariantViolation);
        // Starts as true, so the check below fails if the thread does not write its answer.
        bool other_got_it = true;
        std::thread([&] { other_got_it = state.try_lock().has_value(); }).join();
        EXPECT_FALSE(other_got_it);
    }
    // Both refusals were thrown and caught while the lock was held, yet the handle ended outside
    // any unwinding, so the lock stays usable.
    EXPECT_FALSE(state.poisoned());
    EXPECT_EQ(*state.lock(), 1);
}

// ---- Counters and gauges ----

TEST(OwnerCountersTest, TwentyMembersInOrder) {
    snapshot_budget::OwnerCounters counters;
    // A counter that was not touched is still written, as 0, so the document has the same members
    // for each request.
    EXPECT_EQ(snapshot_budget::write_owner_counters(counters), json(R"({
        "source_opens":0,"source_bytes_read":0,"bytes_decoded":0,"events_parsed":0,"cold_parses":0,
        "append_parses":0,"activity_lifts":0,"cache_hits":0,"inflight_joins":0,"generations_published":0,
        "generations_invalidated":0,"requests_cancelled":0,"requests_failed":0,"output_bytes":0,
        "transport_bytes":0,"nonincremental_lowering_calls":0,"nonincremental_lowering_source_bytes":0,
        "discovery_entries_examined":0,"prepared_cache_reads":0,"prepared_cache_bytes_read":0})"));
    // Each member is its own slot of the table.
    for (std::size_t i = 0; i < snapshot_budget::kOwnerCounterFields.size(); ++i) {
        snapshot_budget::OwnerCounters one;
        // Writes a distinct nonzero number through the member pointer. If two table rows named the
        // same counter, or a row stood at the wrong place, the number would appear at another
        // position or twice.
        one.*snapshot_budget::kOwnerCounterFields[i].second = i + 1;
        const value::Value written = snapshot_budget::write_owner_counters(one);
        for (std::size_t j = 0; j < written.members().size(); ++j) {
            EXPECT_EQ(written.members()[j].value().as_u64(), j == i ? i + 1 : 0);
        }
    }
}

TEST(OwnerCountersTest, RequestsFoldIntoTheLifetimeCountersExactly) {
    // One lock guards the shared counters; each simulated request fills its own local set and
    // folds it in at the end.
    ledger::Guarded<snapshot_budget::OwnerCounters> lifetime("snapshot state");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                snapshot_budget::OwnerCounters request;
                request.source_opens = 1;
                request.output_bytes = 3;
                // The temporary handle lives until the end of the full expression, so the whole
                // addition runs under the lock.
                lifetime.lock()->add(request);
            }
        });
    }
    for (auto& t : threads) t.join();
    auto totals = lifetime.lock();
    // 8 threads times 1000 requests give 8000 opens and, at 3 bytes each, 24000 output bytes; a
    // lost update would lower either sum.
    EXPECT_EQ(totals->source_opens, 8000u);
    EXPECT_EQ(totals->output_bytes, 24000u);
    EXPECT_EQ(totals->requests_failed, 0u);

    snapshot_budget::OwnerCounters nearly_full;
    nearly_full.transport_bytes = kMax - 1;
    snapshot_budget::OwnerCounters more;
    more.transport_bytes = 5;
    nearly_full.add(more);
    // Adding 5 to one below the maximum stops at the maximum instead of wrapping to a small
    // number.
    EXPECT_EQ(nearly_full.transport_bytes, kMax);
}

TEST(OwnerGaugesTest, TheTotalIsTheSumOfTheFourByteGauges) {
    const snapshot_budget::Gauges g = snapshot_budget::compute_gauges({.retained_entry_capacity_bytes = 10,
                                                   .retained_index_capacity_bytes = 20,
                                                   .retained_projection_bytes = 300,
                                                   .pending_input_capacity_bytes = 4,
                                                   .active_leases = 2,
                                                   .pending_loads = 1,
                                                   .live_generations = 3});
    // 10 + 20 + 300 + 4 = 334. Leases, loads and generations are counts, not bytes, and stay out
    // of the total.
    EXPECT_EQ(g.retained_total_accounted_bytes, 334u);
    EXPECT_EQ(snapshot_budget::write_gauges(g), json(R"({"retained_entry_capacity_bytes":10,
        "retained_index_capacity_bytes":20,"retained_projection_bytes":300,"pending_input_capacity_bytes":4,
        "retained_total_accounted_bytes":334,"active_leases":2,"pending_loads":1,"live_generations":3})"));
    EXPECT_EQ(snapshot_budget::compute_gauges({}).retained_total_accounted_bytes, 0u);
    // An overflowing gauge total is raised as a broken invariant, whereas the lifetime counters
    // above saturate.
    EXPECT_THROW(snapshot_budget::compute_gauges({.retained_projection_bytes = kMax, .pending_input_capacity_bytes = 1}),
                 InvariantViolation);
}

// ---- Guards ----

struct FakeState {
    std::uint64_t admitted_request_bytes = 0;
    ledger::RetainedLedger ledger;
};

TEST(OwnerGuardsTest, AdmittedBytesComeBackOnEveryPath) {
    ledger::Guarded<FakeState> state("snapshot state");
    // Has the same name as the first lock, so the refusal below must come from the identity of the
    // owner and not from its name.
    ledger::Guarded<FakeState> other("snapshot state");
    // Takes the lock itself, so it must not be called in a scope that already holds it.
    auto in_flight = [&] { return state.lock()->admitted_request_bytes; };
    {
        // The lock is held just for the admission and dropped on return, because the guard has to
        // take it again when it ends.
        auto guard = [&] {
            auto locked = state.lock();
            return snapshot_budget::ProjectionReservation<FakeState>::admit(state, *locked, 100);
        }();
        EXPECT_EQ(in_flight(), 100u);
        {
            auto locked = state.lock();
            ASSERT_TRUE(guard.grow(state, *locked, 20).ok());
            // A foreign owner is refused with an error value and no exception. The 120 bytes
            // already admitted stay as they are, as the next checks show.
            auto refused = guard.grow(other, *locked, 1);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().message, "projection reservation belongs to another owner");
        }
        EXPECT_EQ(guard.bytes(), 120u);
        EXPECT_EQ(in_flight(), 120u);
        // Moving hands over the duty to give back the 120 bytes; if the source kept it too, they
        // would be subtracted twice when the scope ends.
        auto moved = std::move(guard);
        EXPECT_EQ(in_flight(), 120u);
    }
    EXPECT_EQ(in_flight(), 0u);

    // A failure leaving the work still gives the bytes back, and is the one reported.
    auto admit = [&](std::uint64_t n) {
        auto locked = state.lock();
        return snapshot_budget::ProjectionReservation<FakeState>::admit(state, *locked, n);
    };
    EXPECT_THROW(
        {
            auto guard = admit(7);
            throw std::runtime_error("work failed");
        },
        std::runtime_error);
    // The guard ended during unwinding with the lock free, so its 7 bytes came back and the caller
    // saw the original exception.
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_FALSE(state.poisoned());

    // A failure while the state lock is held poisons it; the guard ending in that unwind
    // cannot give its bytes back, and the process goes on.
    EXPECT_THROW(
        {
            auto guard = admit(9);
            auto locked = state.lock();
            throw std::runtime_error("half-updated state");
        },
        std::runtime_error);
    // Locals are destroyed in reverse order: the lock handle goes first and poisons the state,
    // then the guard finds the lock refused. Its destructor swallows that, since a second
    // exception during unwinding would end the process.
    EXPECT_TRUE(state.poisoned());
    EXPECT_THROW((void)state.lock(), ledger::LockPoisoned);
}

TEST(OwnerGuardsTest, AGuardEndedUnderItsOwnLockIsABrokenInvariantNotADeadlock) {
    ledger::Guarded<FakeState> state("snapshot state");
    // Optional, so that the guard can be created under the lock and still outlive it.
    std::optional<snapshot_budget::ProjectionReservation<FakeState>> guard;
    {
        auto locked = state.lock();
        guard.emplace(snapshot_budget::ProjectionReservation<FakeState>::admit(state, *locked, 5));
        // Releasing needs the lock this thread already holds. The attempt is refused before any
        // bytes are taken off, so a later release can still succeed.
        EXPECT_THROW(guard->release(), InvariantViolation);
    }
    EXPECT_EQ(state.lock()->admitted_request_bytes, 5u);
    guard->release();  // the refused release left the bytes with the guard
    EXPECT_EQ(state.lock()->admitted_request_bytes, 0u);
}

TEST(OwnerGuardsTest, AdmittedBytesEndedExplicitlyRaiseABrokenTotalAndDestroyedDoNot) {
    ledger::Guarded<FakeState> state("snapshot state");
    auto admit = [&](std::uint64_t n) {
        auto locked = state.lock();
        return snapshot_budget::ProjectionReservation<FakeState>::admit(state, *locked, n);
    };
    // Sets the total to 3, less than the 10 bytes admitted, so giving them back would take it
    // below zero.
    auto break_total = [&] { state.lock()->admitted_request_bytes = 3; };
    {
        auto guard = admit(10);
        break_total();
        try {
            guard.release();
            ADD_FAILURE() << "a broken total is raised";
        } catch (const InvariantViolation& e) {
            EXPECT_NE(std::string(e.what()).find("balanced retained ledger"), std::string::npos) << e.what();
        }
    }
    // The broken total was found while the release held the lock, and the exception leaving it
    // poisoned the state. The guard's own end afterwards is refused without a throw.
    EXPECT_TRUE(state.poisoned());

    // A fresh state is needed, since the first one can no longer be locked.
    ledger::Guarded<FakeState> quiet("snapshot state");
    // The guard is declared after the lock handle and so ends before it, while the lock is still
    // held.
    EXPECT_NO_THROW({
        auto locked = quiet.lock();
        auto guard = snapshot_budget::ProjectionReservation<FakeState>::admit(quiet, *locked, 10);
        locked->admitted_request_bytes = 3;
    });  // the guard ends under its own lock: a refused end, dropped
    // Here the lock is free again when the guard ends: the total goes from 3 to 13 and back to 3.
    EXPECT_NO_THROW({
        auto guard = [&] {
            auto locked = quiet.lock();
            return snapshot_budget::ProjectionReservation<FakeState>::admit(quiet, *locked, 10);
        }();
    });
    // The 3 shows that the refused end took nothing off, and that the lock was not poisoned by it.
    EXPECT_EQ(quiet.lock()->admitted_request_bytes, 3u);
}

struct Facts {
    int payload = 0;
};

TEST(OwnerGuardsTest, RetainedFactsAreReleasedOnce) {
    ledger::Guarded<FakeState> state("snapshot state");
    auto facts = std::make_shared<const Facts>();
    // Facts are entered in the ledger under their address, so the guards built from the same
    // pointer find this entry.
    const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(facts.get()));
    {
        auto locked = state.lock();
        // One reservation is enough for the two retains below, because both use the same id.
        ledger::reserve_ledger_entries(locked->ledger, 1);
        ledger::retain_ledger_entry(locked->ledger, {id, 64, ledger::RetainClass::Facts});
        ledger::retain_ledger_entry(locked->ledger, {id, 64, ledger::RetainClass::Facts});
    }
    {
        snapshot_budget::RetainedFactsGuard<FakeState, Facts> first(state, facts);
        snapshot_budget::RetainedFactsGuard<FakeState, Facts> second(state, facts);
        first.release();
        // The charge belongs to the id and not to its holders: two retains cost 64 bytes, and they
        // stay charged until the second holder ends.
        EXPECT_EQ(state.lock()->ledger.total(ledger::RetainClass::Facts), 64u);
        // A guard that has released holds nothing any more. A repeated release is raised instead
        // of taking the share that belongs to the second guard.
        EXPECT_THROW(first.release(), InvariantViolation);
    }
    // Taken after the inner scope, because the second guard needs the lock when it is destroyed.
    auto locked = state.lock();
    EXPECT_EQ(locked->ledger.total(ledger::RetainClass::Facts), 0u);
    EXPECT_FALSE(locked->ledger.contains(id));
    // Both guards dropped their references, so this test is the sole owner again.
    EXPECT_EQ(facts.use_count(), 1);
}

TEST(OwnerGuardsTest, RetainedFactsEndedExplicitlyRaiseAnUnheldEntryAndDestroyedDoNot) {
    ledger::Guarded<FakeState> state("snapshot state");
    auto facts = std::make_shared<const Facts>();
    const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(facts.get()));
    {
        auto locked = state.lock();
        ledger::reserve_ledger_entries(locked->ledger, 1);
        ledger::retain_ledger_entry(locked->ledger, {id, 64, ledger::RetainClass::Facts});
    }
    using FactsGuard = snapshot_budget::RetainedFactsGuard<FakeState, Facts>;
    EXPECT_NO_THROW({ FactsGuard held(state, facts); });
    EXPECT_FALSE(state.lock()->ledger.contains(id));
    // The entry is gone: a second holder's end finds the ledger unbalanced.
    EXPECT_NO_THROW({ FactsGuard unheld(state, facts); });
    // The guard lets go of the facts even though its end could not be booked in the ledger.
    EXPECT_EQ(facts.use_count(), 1);
    // A separate state whose ledger has not seen the id. Here the explicit release raises what the
    // destructor above dropped.
    ledger::Guarded<FakeState> other("snapshot state");
    FactsGuard unheld(other, facts);
    try {
        unheld.release();
        ADD_FAILURE() << "an unheld entry is raised";
    } catch (const InvariantViolation& e) {
        EXPECT_NE(std::string(e.what()).find("balanced retained ledger"), std::string::npos) << e.what();
    }
}

// ---- Measures ----

TEST(OwnerMeasuresTest, SessionIdBytesOfPaths) {
    // The length is that of the last path component without its final extension and without a
    // leading "agent-". So agent-1234.jsonl gives 4, a.b.jsonl gives 3, and .hidden keeps its dot
    // and gives 7. A trailing slash or "/." is ignored, and a name that is not valid UTF-8 counts
    // 0.
    const std::pair<std::string, std::uint64_t> table[] = {
        {"/p/agent-1234.jsonl", 4}, {"/p/abc.jsonl", 3}, {"/p/.hidden", 7}, {"/", 0},
        {"", 0},  {"/p/a.b.jsonl", 3},      {"/p/abc/", 3},       {"/p/..", 0},
        {"rel/x", 1}, {"/p/agent-.jsonl", 0}, {"/p/\xff\xfe.jsonl", 0}, {"/p/abc/.", 3},
    };
    std::vector<std::string> all;
    std::uint64_t sum = 0;
    for (const auto& [path, bytes] : table) {
        EXPECT_EQ(snapshot_budget::sum_session_id_bytes(std::span(&path, 1)), bytes) << path;
        all.push_back(path);
        sum += bytes;
    }
    // The list is the plain sum of its paths, so measuring them one by one or together gives the
    // same number.
    EXPECT_EQ(snapshot_budget::sum_session_id_bytes(all), sum);
}

TEST(OwnerMeasuresTest, DistinctItemBytes) {
    const snapshot_budget::ItemBytes a[] = {{1, 10}, {2, 20}};
    const snapshot_budget::ItemBytes b[] = {{1, 10}};
    const std::span<const snapshot_budget::ItemBytes> chain[] = {a, b};
    // Id 1 occurs in both spans and counts once: 10 + 20 = 30. The second argument names ids to
    // leave out, so excluding 2 leaves 10.
    EXPECT_EQ(snapshot_budget::sum_distinct_item_bytes(chain, {}), 30u);
    EXPECT_EQ(snapshot_budget::sum_distinct_item_bytes(chain, {2}), 10u);
    EXPECT_EQ(snapshot_budget::sum_distinct_item_bytes({}, {}), 0u);
}

TEST(OwnerMeasuresTest, RingBuffersCountTheirLiveRunsOnly) {
    // The texts have the lengths 2, 4, 1 and 8, chosen so that each set of live slots has a sum of
    // its own.
    const std::vector<std::string> slots = {"aa", "bbbb", "c", "dddddddd"};
    auto heap = [](const std::string& s) { return static_cast<std::uint64_t>(s.size()); };
    const std::span<const std::string> ring(slots);
    EXPECT_EQ(snapshot_budget::ring_buffer_bytes(ring, 32, 0, 0, heap), 128u);          // empty: slots only
    // The slots cost 4 times 32 = 128 whether used or not. Start 1 and length 2 select "bbbb" and
    // "c", adding 4 + 1.
    EXPECT_EQ(snapshot_budget::ring_buffer_bytes(ring, 32, 1, 2, heap), 128u + 4 + 1);  // no wrap
    // Starting at slot 3, the second element lies at slot 0, so the sum adds 8 + 2. Slots outside
    // the live run must not be measured.
    EXPECT_EQ(snapshot_budget::ring_buffer_bytes(ring, 32, 3, 2, heap), 128u + 8 + 2);  // wraps past the end
    EXPECT_EQ(snapshot_budget::ring_buffer_bytes(ring, 32, 2, 4, heap), 128u + 15);     // full, wrapped
    EXPECT_EQ(snapshot_budget::ring_buffer_bytes(std::span<const std::string>(), 32, 0, 0, heap), 0u);
}

TEST(OwnerMeasuresTest, TheAccountingRuleStepByStep) {
    const std::vector<std::string> texts = {"ab", "cde"};
    const std::uint64_t bytes = snapshot_budget::AccountedSize{}
                                    .record(48)
                                    .text("owned")
                                    .optional_text(std::nullopt)
                                    .optional_text(std::string("xy"))
                                    .text_list(texts, 4, 24)
                                    .table_slots(3, 4, 16)
                                    .json(json("[]"))
                                    .bytes();
    // The list is charged for its capacity of 4 slots and not for the 2 in use, plus the 5
    // characters of both texts. The table counts 3 + 4 slots of 16 bytes, and the absent text adds
    // nothing. Before the JSON this makes 268.
    EXPECT_EQ(bytes, 48u + 5 + 2 + (4 * 24 + 5) + 7 * 16 + value::estimate_value_bytes(json("[]")));
    // The sum stops at the maximum, so an oversized record cannot wrap around and look small.
    EXPECT_EQ(snapshot_budget::AccountedSize{}.record(kMax).add(1).bytes(), kMax);
    // Two constants in different modules state the same row cost and have to change together.
    EXPECT_EQ(snapshot_budget::kRowCostBytes, support::kEntryRowBytes);
}

// ---- Small readers ----

TEST(SmallReadersTest, StringMemberReadersBorrowTextsAndStopAtTheFirstNonString) {
    using Reader = decltype(&snapshot_budget::read_string_list_member);
    struct Case {
        Reader reader;
        const char* error;
    };
    const Case cases[] = {
        {&snapshot_budget::read_string_list_member, "invalid paths"},
        {&snapshot_budget::read_string_array_member, "paths must contain strings"},
    };
    const auto good = json(R"(["a","",  "c"])");
    // Two elements are wrong, a number and a null, but one error comes back and the leading good
    // text is not returned.
    const auto bad = json(R"(["a",1,null])");
    const auto empty = json("[]");
    for (const Case& c : cases) {
        const auto texts = c.reader(good.as_array(), "paths");
        ASSERT_TRUE(texts.ok()) << c.error;
        ASSERT_EQ(texts->size(), 3u);
        EXPECT_EQ((*texts)[0], "a");
        EXPECT_EQ((*texts)[2], "c");
        EXPECT_EQ((*texts)[2].data(), good.as_array()[2].as_string().data()) << "borrowed";

        const auto failed = c.reader(bad.as_array(), "paths");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), (Error{c.error, ErrorKind::invalid_request}));

        // An empty array is a valid list of no texts, not a missing one.
        const auto none = c.reader(empty.as_array(), "paths");
        ASSERT_TRUE(none.ok());
        EXPECT_TRUE(none->empty());
    }
}

// ---- Request kinds ----

struct SampleInner : codec::TreeRecord<status::Error> {
    std::string_view name;
};
namespace sb = snapshot_budget;
// Defined before the outer record, which embeds it for both the list elements and the nested
// object.
constexpr auto kSampleInner =
    codec::record<SampleInner>("Inner", sb::kRequestFamily, codec::field("name", &SampleInner::name, sb::request_text));
// One field for each request kind. Texts and the items pointer refer into the parsed tree, so that
// tree must live as long as they are used.
struct SampleRequest : codec::TreeRecord<status::Error> {
    std::uint64_t count = 0;
    std::optional<std::string_view> note;
    const value::Value* items = nullptr;
    std::vector<SampleInner> each;
    SampleInner inner;
    bool flag = false;
    std::string_view nested_name;
};
// The member "list" is read into each, and the member "name" is looked up inside "inner" and not
// at the top level. The flag is false only when the member is the literal false.
constexpr auto kSample = codec::record<SampleRequest>(
    "Sample", sb::kRequestFamily, codec::field("count", &SampleRequest::count, sb::request_count),
    codec::field("note", &SampleRequest::note, sb::request_text_if_string),
    codec::field("items", &SampleRequest::items, sb::request_present_array(sb::missing_as("missing items"))),
    codec::field("list", &SampleRequest::each, sb::request_each(kSampleInner)),
    codec::field("inner", &SampleRequest::inner, sb::request_nested(kSampleInner)),
    codec::field("flag", &SampleRequest::flag, sb::request_is_not(false)),
    codec::field("name", &SampleRequest::nested_name, sb::request_within("inner", sb::request_text_or_empty)));

TEST(RequestKindsTest, EachMemberHoldsItsValueOrTheRefusalOfItsKind) {
    const value::Value full =
        json(R"({"count":3,"note":"n","items":[],"list":[{"name":"a"},{}],"inner":{"name":"b"},"flag":false})");
    // Reading does not stop at a bad member. The refusal is kept with its field and surfaces when
    // that field is asked for through checked.
    const SampleRequest read = codec::read_tree(full, kSample);
    EXPECT_EQ(*codec::checked(kSample, read, &SampleRequest::count), 3u);
    EXPECT_EQ(read.note, "n");
    // The pointer is the array's own node in the parsed document, not a copy.
    EXPECT_EQ(*codec::checked(kSample, read, &SampleRequest::items), full.find("items"));
    ASSERT_EQ(read.each.size(), 2u);
    EXPECT_EQ(*codec::checked(kSampleInner, read.each[0], &SampleInner::name), "a");
    // The second list element is an object without a name. It is still read as an element, and its
    // refusal belongs to it alone, so the first element stays usable.
    EXPECT_EQ(codec::checked(kSampleInner, read.each[1], &SampleInner::name).error(),
              sb::invalid_request_error("missing string name"));
    EXPECT_EQ(*codec::checked(kSampleInner, read.inner, &SampleInner::name), "b");
    EXPECT_FALSE(read.flag);
    EXPECT_EQ(read.nested_name, "b");

    // Absent or mistyped members: each its own refusal or default, an absent parent has no members.
    const SampleRequest empty = codec::read_tree(json(R"({"count":-1,"note":7,"items":{},"flag":"no"})"), kSample);
    // The value -1 is present but is no count, so it is refused with the same text as an absent
    // member; the second "count" is the member's name.
    EXPECT_EQ(codec::checked(kSample, empty, &SampleRequest::count).error(), sb::invalid_request_error("missing count count"));
    EXPECT_FALSE(empty.note.has_value());
    EXPECT_EQ(codec::checked(kSample, empty, &SampleRequest::items).error(), sb::invalid_request_error("missing items"));
    EXPECT_TRUE(empty.each.empty());
    // With the parent absent, the nested record reads as an object without members, so its name is
    // missing but reading it does not fail.
    EXPECT_EQ(codec::checked(kSampleInner, empty.inner, &SampleInner::name).error(),
              sb::invalid_request_error("missing string name"));
    // The text "no" is not the literal false, so the flag is set.
    EXPECT_TRUE(empty.flag);
    // The kind for an optional text gives an empty view where the required kind would give a
    // refusal.
    EXPECT_EQ(empty.nested_name, "");
}

// A scope's charge is all or nothing: the first amount past its limit is named and nothing
// is spent; its two documents carry exactly what was charged.
TEST(ScopeWorkTest, ChargesAllOrNothingAndReportsThem) {
    snapshot_budget::ScopeWork work;
    work.limits.max_read_bytes = 100;
    work.limits.max_events = 10;
    work.limits.max_items = 5;
    work.limits.max_output_bytes = 50;
    struct Case {
        std::uint64_t read, events, items, output;
        const char* refusal;  // nullptr: accepted
    };
    // The cases build on one another. After 60, 4, 2 and 10 are spent, 41 more bytes would make
    // 101 of 100, so the read is refused. In the fourth case three other amounts are too large as
    // well, but the read limit is named first. The case 40, 6, 3, 40 lands exactly on the limits
    // and is accepted; one further output byte is not.
    const Case cases[] = {
        {60, 4, 2, 10, nullptr},        {41, 0, 0, 0, "read_limit"},  {0, 7, 0, 0, "event_limit"},
        {41, 7, 4, 41, "read_limit"},   {0, 0, 4, 0, "item_limit"},   {0, 0, 0, 41, "output_limit"},
        {40, 6, 3, 40, nullptr},        {0, 0, 0, 1, "output_limit"},
    };
    for (const Case& c : cases) {
        // A copy from before the charge, needed to show that a refused charge also leaves the
        // amounts that would have fitted unspent.
        const snapshot_budget::ScopeWork before = work;
        const std::optional<Error> refused = work.charge(c.read, c.events, c.items, c.output);
        if (c.refusal == nullptr) {
            EXPECT_FALSE(refused.has_value());
            continue;
        }
        ASSERT_TRUE(refused.has_value());
        // Running out of budget is reported as incomplete work and not as an invalid request.
        EXPECT_EQ(*refused, (Error{c.refusal, ErrorKind::incomplete}));
        EXPECT_EQ(work.read_bytes, before.read_bytes);
        EXPECT_EQ(work.events, before.events);
        EXPECT_EQ(work.items, before.items);
        EXPECT_EQ(work.output_bytes, before.output_bytes);
    }
    EXPECT_TRUE(work.exhausted());
    // Materialized bytes are kept apart from the output bytes: adding 7 with the output limit
    // already reached is not refused and leaves output_bytes at 50.
    work.add_materialized(7);
    // A cancelled request counts as failed too, so these two calls give one cancelled and two
    // failed in the usage below.
    work.count_failure(true);
    work.count_failure(false);
    EXPECT_EQ(work.remaining().max_read_bytes, 0u);
    EXPECT_EQ(work.remaining().max_output_bytes, 0u);
    // The elapsed time is passed in by the caller, which keeps the text exact.
    EXPECT_EQ(snapshot_budget::scope_work_json(work, 12),
              R"({"read_bytes":100,"events":10,"items":5,"output_bytes":50,"materialized_output_bytes":7,)"
              R"("elapsed_ms":12})");
    // The usage has the layout of the owner's counters. It takes over the charged output bytes and
    // the failures, while the 100 charged read bytes do not appear as source_bytes_read.
    EXPECT_EQ(snapshot_budget::scope_usage_json(work),
              R"({"source_opens":0,"source_bytes_read":0,"bytes_decoded":0,"events_parsed":0,"cold_parses":0,)"
              R"("append_parses":0,"activity_lifts":0,"cache_hits":0,"inflight_joins":0,"generations_published":0,)"
              R"("generations_invalidated":0,"requests_cancelled":1,"requests_failed":2,"output_bytes":50,)"
              R"("transport_bytes":0,"nonincremental_lowering_calls":0,"nonincremental_lowering_source_bytes":0,)"
              R"("discovery_entries_examined":0,"prepared_cache_reads":0,"prepared_cache_bytes_read":0})");
}

}  // namespace
