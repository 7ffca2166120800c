// The snapshot owner: construction from its configuration, tokens, the request context,
// the reply envelope and dispatch, the "stats" operation and byte admission.
#include <fstream>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/jsonschema/validator.hpp"
#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/projection/requests.hpp"
#include "core/snapshot/protocol/arguments.hpp"
#include "core/snapshot/protocol/snapshot_schemas.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/exposure.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/ops/discover.hpp"
#include "core/snapshot/service/ops/locate.hpp"
#include "core/snapshot/service/ops/made_requests.hpp"
#include "core/snapshot/service/ops/query_route.hpp"
#include "core/snapshot/service/ops/request_parts.hpp"
#include "core/snapshot/service/ops/resolve.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/snapshot/service/ops/window.hpp"
#include "core/snapshot/service/ops/tail.hpp"
#include "core/snapshot/service/ops/activity_window.hpp"
#include "core/snapshot/service/ops/owned_projection.hpp"
#include "core/snapshot/service/ops/prepared_graph_ops.hpp"
#include "core/snapshot/service/ops/subagent_graph.hpp"
#include "core/snapshot/service/ops/warm_ops.hpp"
#include "core/snapshot/service/ops/window.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/hash.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/tmpdir_fixture.hpp"

namespace snapshot_service_test {
namespace {

using namespace rz::core;
using namespace rz::core::snapshot_service;
using status::ErrorKind;
using test::json;
using value::Value;
namespace stdfs = std::filesystem;

// Exercises a snapshot owner from its configuration through served requests to the accounting they
// leave behind. Contexts and requests are built as JSON text, served through the fixture, and
// compared as compact text or member by member; the owner's state is then read under its lock to
// see that counters add up and admitted bytes are returned. A separate part, request_tables, walks
// the field list of each request table at compile time, compares it with the embedded schemas, and
// sends generated records through a tree and back. The fixture puts an empty tool registry in
// force before owners open, matching the generation that context_of names.
std::string uid_text() { return std::to_string(::geteuid()); }

// `extra` is spliced in before the closing brace, so it must be empty or start with a comma. The
// generation is the digest of "{}", the canonical text of an empty registry, which owners keep
// registered even when another registry is in force.
Value context_of(std::string_view admission = "review", std::string_view extra = "") {
    return json(R"({"claimant":"c1","admission":")" + std::string(admission) +
                R"(","authority":{"kind":"user","effective_uid":")" + uid_text() + R"("},"registry_generation":")" +
                support::sha256_hex("{}") + "\"" + std::string(extra) + "}");
}

// As with context_of, `extra` must start with a comma. Without it the request has nothing but its
// schema, id and operation, which for "tail" or "release" is a request that fails.
Value request_of(std::string_view operation, std::string_view extra = "") {
    return json(R"({"schema":"tc-transcript.snapshot/1","id":"r1","operation":")" + std::string(operation) + "\"" +
                std::string(extra) + "}");
}

// The same compact form is used for size checks, so its length can be compared directly with the
// byte counts that the owner reports.
std::string compact(const Value& v) {
    std::string out;
    value::append_compact_json(v, out);
    return out;
}

// Keys come out in member order, so comparing the result also checks the order in which a record
// was written, not just which members it has.
std::vector<std::string> keys_of(const Value& object) {
    std::vector<std::string> keys;
    for (const value::Member& m : object.members()) keys.emplace_back(m.key());
    return keys;
}

const std::vector<std::string> kEnvelopeKeys = {"schema", "id", "status", "complete", "data", "cursor", "reason", "usage"};

// An envelope as the request's end writes it.
Value written(ReplyEnvelope envelope) { return codec::record_value(kReplyEnvelope, std::move(envelope)); }

class SnapshotServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        cancel_ = std::make_shared<std::atomic<std::uint8_t>>(0);
        // Owners install the registry in force: the empty one here, whatever the process has.
        scope_.emplace(std::make_shared<const toolcall::ToolRegistry>(toolcall::ToolDefinitions{}));
    }
    void TearDown() override {
        scope_.reset();
    }

    // A failure is recorded without stopping the test and gives a null handle, so tests that go on
    // to use several owners assert on the handles first.
    OwnerHandle open(std::string_view config = "{}") {
        auto owner = open_snapshot_service(json(config));
        EXPECT_TRUE(owner.ok()) << (owner.ok() ? "" : owner.error().message);
        return owner.ok() ? std::move(owner).value() : nullptr;
    }
    Value serve(SnapshotOwner& owner, const Value& request, const Value& context) {
        return serve_snapshot_request(owner, request, context, cancel_);
    }

    test::PrivateTmpdir tmp_{"owner"};
    // Depends on tmp_ being declared above it, because members are initialised in declaration
    // order.
    const std::string dir_ = tmp_.path();
    status::CancellationToken cancel_;
    std::optional<toolcall::ScopedToolRegistry> scope_;
};

// ---- The operation table ----

// Every operation the request schema dispatches on has one descriptor naming the schema's
// own definition of its request and the reply schema's shapes of the data it answers with,
// and no descriptor names an operation the schema lacks.
TEST(SnapshotOperations, DescriptorsMatchTheRequestSchema) {
    const value::Value request = test::json(snapshot_protocol::embedded_schema_text(snapshot_protocol::EmbeddedSchema::request));
    const value::Value* mapping = request.find("discriminator")->find("mapping");
    ASSERT_NE(mapping, nullptr);
    const value::Value reply = test::json(snapshot_protocol::embedded_schema_text(snapshot_protocol::EmbeddedSchema::reply));
    const value::Value* data_shapes = reply.find("$defs")->find("CompleteResponse")->find("properties")->find("data");
    ASSERT_NE(data_shapes, nullptr);
    // Collects the reference texts themselves, such as "#/$defs/Name", so the check below can
    // compare whole strings without taking them apart.
    std::set<std::string> shapes;
    for (const value::Member& kind : data_shapes->find("discriminator")->find("mapping")->members())
        shapes.emplace(kind.value().as_string());
    std::set<std::string> named;
    for (const OperationDescriptor& operation : kOperations) {
        SCOPED_TRACE(std::string(operation.name));
        // emplace reports false for a name already in the set, so two descriptors under one name
        // would fail here.
        EXPECT_TRUE(named.emplace(operation.name).second);
        EXPECT_EQ(find_operation(operation.name), &operation);
        // The numeric value of an operation's id is its position in kOperations. Adding or moving
        // an entry in one without the other breaks the lookup by id, and this line catches it.
        EXPECT_EQ(&kOperations[static_cast<std::size_t>(operation.id)], &operation);
        EXPECT_FALSE(operation.reply_records.empty());
        for (const std::string_view shape : operation.reply_records)
            EXPECT_TRUE(shapes.contains("#/$defs/" + std::string(shape))) << shape;
        const value::Value* target = mapping->find(operation.name);
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(target->as_string(), "#/$defs/" + std::string(operation.request_record));
    }
    // Together with the loop this makes the match one to one: the descriptors have distinct names,
    // each name is in the schema's mapping, and the two have the same size, so no schema operation
    // is left without a descriptor.
    EXPECT_EQ(mapping->members().size(), kOperations.size());
    EXPECT_EQ(find_operation("no_such_operation"), nullptr);
}

// ---- The request tables ----

namespace request_tables {

namespace sb = snapshot_budget;

// These traits recognise a kind by its template, whatever table or type it was instantiated with.
// std::is_same cannot do that, since a nested kind carries the type of its own spec as a
// parameter.
template <class K> struct is_nested : std::false_type {};
template <class S> struct is_nested<sb::RequestNestedKind<S>> : std::true_type {};
template <class K> struct is_whole : std::false_type {};
template <class S> struct is_whole<sb::RequestWholeKind<S>> : std::true_type {};
template <class K> struct is_each : std::false_type {};
template <class S, bool R> struct is_each<sb::RequestEachKind<S, R>> : std::true_type {};
template <class K> struct is_within : std::false_type {};
template <class K> struct is_within<sb::RequestWithinKind<K>> : std::true_type {};
template <class K> struct is_text_or_empty : std::false_type {};
template <class T> struct is_text_or_empty<sb::RequestTextOrEmptyKind<T>> : std::true_type {};
template <class K> struct is_read_kind : std::false_type {};
template <class T, status::Result<T> (*R)(const value::Value&, std::string_view)>
struct is_read_kind<sb::RequestReadKind<T, R>> : std::true_type {};
// A member by a reader that refuses an absent member too: told apart by what it reads.
template <class K> struct is_required_read : std::false_type {};
// Matches readers whose last template argument is false, while is_read_kind above matches those
// that leave it at its default. The branches that test one or the other rely on the two staying
// apart.
template <class T, status::Result<T> (*R)(const value::Value&, std::string_view)>
struct is_required_read<sb::RequestReadKind<T, R, false>> : std::true_type {};
template <class K, class T>
constexpr bool required_read_of() {
    // value_type is looked up just for kinds that are required reads, so the question can be asked
    // of any kind, including one with no such member.
    if constexpr (is_required_read<K>::value) return std::is_same_v<typename K::value_type, T>;
    return false;
}
// Tests whether the kind declares the constant, not what its value is: a kind with kLenient set to
// false would still count as lenient. reads_itself works the same way with kSelf.
template <class K> constexpr bool lenient() { return requires { K::kLenient; }; }
template <class K> constexpr bool reads_itself() { return requires { K::kSelf; }; }
// The kinds that hand the member on as it stands.
template <class K>
constexpr bool borrows_member() {
    return std::is_same_v<K, sb::RequestPresentKind> || std::is_same_v<K, sb::RequestMemberKind> ||
           std::is_same_v<K, sb::RequestArrayIfGivenKind> || required_read_of<K, const value::Value*>();
}

// Parses a schema on its first use and keeps it for the rest of the run. Callers hold pointers
// into the returned tree, which stay good because entries of a std::map do not move when others
// are added.
const value::Value& embedded(snapshot_protocol::EmbeddedSchema which) {
    static std::map<snapshot_protocol::EmbeddedSchema, value::Value> parsed;
    auto [at, added] = parsed.try_emplace(which);
    if (added) at->second = test::json(snapshot_protocol::embedded_schema_text(which));
    return at->second;
}
// A name that the request schema does not define stops at the assertion, so a misspelt definition
// shows up as such instead of as a null dereference further on.
const value::Value& request_def(std::string_view name) {
    const value::Value* def = embedded(snapshot_protocol::EmbeddedSchema::request).find("$defs")->find(name);
    RZ_ASSERT(def != nullptr, "a definition of the request schema");
    return *def;
}

// Whether the property admits a value of JSON type `t`, directly or as one of its alternatives.
bool admits_type(const value::Value& property, std::string_view t) {
    if (const value::Value* type = property.find("type"); type != nullptr && type->as_string() == t) return true;
    if (const value::Value* any = property.find("anyOf"))
        for (const value::Value& alt : any->as_array())
            if (const value::Value* at = alt.find("type"); at != nullptr && at->as_string() == t) return true;
    return false;
}
// Whether the property admits a string: by its type, or a fixed text or choice of texts.
bool admits_text(const value::Value& property) {
    const value::Value* options = property.find("enum");
    const value::Value* fixed = property.find("const");
    return admits_type(property, "string") || (options != nullptr && options->as_array().front().is_string()) ||
           (fixed != nullptr && fixed->is_string());
}

// Declared ahead of its definition because tables nest: checking a kind can lead to checking the
// table that it reads, which comes back to checking kinds.
template <class Spec>
void expect_table_matches_schema(const Spec& spec);
template <class Spec>
void expect_table_matches(const Spec& spec, const value::Value& def, const std::set<std::string>& internal = {});

// The schema's view of a member a kind reads: the type it names, or the definition it refers to.
template <class K>
void expect_schema_kind(const value::Value& property, const K& kind) {
    if constexpr (std::is_same_v<K, sb::RequestTextKind> || std::is_same_v<K, sb::RequestOwnedTextKind> ||
                  std::is_same_v<K, sb::RequestTextIfStringKind> || is_text_or_empty<K>::value) {
        EXPECT_TRUE(admits_text(property));
    } else if constexpr (std::is_same_v<K, sb::RequestTextIfGivenKind>) {
        EXPECT_TRUE(admits_type(property, "string") && admits_type(property, "null"));
    } else if constexpr (std::is_same_v<K, sb::RequestCountKind> || std::is_same_v<K, sb::RequestCountIfPresentKind> ||
                         std::is_same_v<K, sb::RequestCountIfCountKind>) {
        EXPECT_TRUE(admits_type(property, "integer"));
    } else if constexpr (is_read_kind<K>::value) {
        // An optional bound: a positive integer or null.
        EXPECT_TRUE(admits_type(property, "integer") && admits_type(property, "null"));
    } else if constexpr (required_read_of<K, std::string_view>()) {
        EXPECT_TRUE(admits_text(property));
    } else if constexpr (required_read_of<K, std::uint64_t>() ||
                         required_read_of<K, snapshot_projection::SignalWindow>()) {
        EXPECT_TRUE(admits_type(property, "integer"));
    } else if constexpr (required_read_of<K, bool>()) {
        EXPECT_TRUE(admits_type(property, "boolean"));
    } else if constexpr (required_read_of<K, std::span<const value::Value>>() ||
                         required_read_of<K, std::vector<std::string_view>>()) {
        EXPECT_TRUE(admits_type(property, "array"));
    } else if constexpr (required_read_of<K, const value::Value*>()) {
        // Taken as it stands: any value the schema allows.
        EXPECT_TRUE(property.is_object());
    } else if constexpr (std::is_same_v<K, sb::RequestLimitsKind>) {
        EXPECT_EQ(property.find("$ref")->as_string(), "#/$defs/Limits");
    } else if constexpr (std::is_same_v<K, sb::RequestPresentKind>) {
        // `array` is a value of this table entry and not part of its type, hence the ordinary if.
        // An entry without the flag accepts a property of any shape.
        if (kind.array) {
            EXPECT_TRUE(admits_type(property, "array"));
        }
    } else if constexpr (std::is_same_v<K, sb::RequestArrayIfGivenKind> ||
                         std::is_same_v<K, sb::RequestCopiedArrayKind> || is_each<K>::value) {
        EXPECT_TRUE(admits_type(property, "array"));
        if constexpr (is_each<K>::value) {
            const value::Value* items = property.find("items");
            // A list that may also be null is written as anyOf, and then `items` sits inside the
            // array alternative instead of on the property. The search finds it in either place;
            // without it a nullable list would look as if it had no element definition.
            if (items == nullptr)
                for (const value::Value& alt : property.find("anyOf")->as_array())
                    if (alt.find("items")) items = alt.find("items");
            ASSERT_NE(items, nullptr);
            if (const value::Value* ref = items->find("$ref")) {
                // Elements that are defined by reference must refer to the definition their table
                // is named after, and that table is then checked in full.
                EXPECT_EQ(ref->as_string(), "#/$defs/" + std::string(kind.spec->name));
                expect_table_matches_schema(*kind.spec);
            }
        }
    } else if constexpr (is_nested<K>::value) {
        // A nested part is checked against the definition its member refers to: its own, or
        // one of a part several requests share under other names (a prepared graph's view);
        // one whose member is one of several shapes (a query) is only required to be there.
        if (const value::Value* ref = property.find("$ref")) {
            // Cuts the "#/$defs/" prefix, so "#/$defs/Limits" becomes "Limits". If that is the
            // table's own name, the table is checked under its name; otherwise it is checked
            // against the definition the member points to, which is how a shared part passes under
            // several names.
            const std::string_view target = std::string_view(ref->as_string()).substr(std::string_view("#/$defs/").size());
            if (target == kind.spec->name) expect_table_matches_schema(*kind.spec);
            else expect_table_matches(*kind.spec, request_def(target));
        }
    } else if constexpr (std::is_same_v<K, sb::RequestIsKind>) {
        // A member compared with a literal can be given in the schema as a plain boolean or as a
        // constant, for example {"const":true}, which has no type of its own.
        const value::Value* fixed = property.find("const");
        EXPECT_TRUE(admits_type(property, "boolean") || (fixed != nullptr && fixed->is_bool()));
    } else if constexpr (std::is_same_v<K, sb::RequestMemberKind> || std::is_same_v<K, sb::RequestCopyKind>) {
        // Taken as it stands: any value the schema allows; the handler answers for it.
        EXPECT_TRUE(property.is_object());
    } else {
        // The condition depends on K, so it is evaluated just when some table uses a kind that no
        // branch above handles. A new kind thus fails to compile here until someone decides what
        // the schema should say about it.
        static_assert(sizeof(K) == 0, "a request kind the table test knows");
    }
}

// What the check of one member needs to know of its kind, so that the check itself is one
// function rather than one copy a member of every table.
struct MemberFacts {
    std::string_view key;
    bool within = false;          // a member of another member, `parent`
    std::string_view parent;
    bool checks_required = true;  // not lenient: required in the schema exactly when not optional
    bool optional = false;
    bool limits = false;
    void (*kind_check)(const value::Value& property, const void* kind) = nullptr;
    const void* kind = nullptr;
};

// Gives back the type that MemberFacts erased. It is valid just for a pointer to a K, which
// expect_field_matches ensures by setting both members from one kind.
template <class K>
void schema_kind_of(const value::Value& property, const void* kind) {
    expect_schema_kind(property, *static_cast<const K*>(kind));
}

// `defs` as one definition's properties are looked up: the first definition that has the key.
const value::Value* property_of(const std::vector<const value::Value*>& defs, std::string_view key,
                                const value::Value** def) {
    // Earlier definitions win when several have the key, and `def` receives the one that was used,
    // so that the caller can read its list of required keys. Each definition passed in must have a
    // "properties" member.
    for (const value::Value* d : defs)
        if (const value::Value* p = d->find("properties")->find(key)) {
            if (def != nullptr) *def = d;
            return p;
        }
    return nullptr;
}

void expect_member_matches(const MemberFacts& m, const std::vector<const value::Value*>& defs,
                           const std::set<std::string>& internal) {
    SCOPED_TRACE(std::string(m.key));
    if (m.within) {
        // A member inside another member is checked no further than its parent: the parent has to
        // be a property, while the inner key is not looked up.
        EXPECT_NE(property_of(defs, m.parent, nullptr), nullptr);
    } else if (internal.contains(std::string(m.key))) {
        // The opposite test: a member sent just by the program's own callers must be absent from
        // the schema. If it were published later, this would fail until it was taken out of
        // `internal`.
        EXPECT_EQ(property_of(defs, m.key, nullptr), nullptr);
    } else {
        const value::Value* def = nullptr;
        const value::Value* property = property_of(defs, m.key, &def);
        ASSERT_NE(property, nullptr);
        m.kind_check(*property, m.kind);
        // With several definitions a key may be required in one and not in another, so a single
        // optional flag on the table cannot agree with both. The comparison is made where there is
        // one definition to answer for.
        if (defs.size() != 1) return;
        std::set<std::string> required;
        if (const value::Value* listed = def->find("required"))
            for (const value::Value& key : listed->as_array()) required.emplace(key.as_string());
        // For a kind that is not lenient the two sides must agree in both directions: a required
        // key read as optional fails here, and so does an optional key read as required.
        if (m.checks_required) {
            EXPECT_EQ(required.contains(std::string(m.key)), !m.optional);
        }
        // The limits kind also reads "deadline_unix_ms", which stands beside "limits" and has no
        // table entry of its own, so its being required is checked here.
        if (m.limits) {
            EXPECT_TRUE(required.contains("deadline_unix_ms"));
        }
    }
}

template <class Spec>
void expect_table_matches(const Spec& spec, const std::vector<const value::Value*>& defs,
                          const std::set<std::string>& internal = {});

template <class F>
void expect_field_matches(const F& f, const std::vector<const value::Value*>& defs,
                          const std::set<std::string>& internal) {
    using K = std::remove_cvref_t<decltype(f.kind)>;
    // A part read whole takes its members from the same object, so its table is checked against
    // the same definitions and no property is expected under its own key.
    if constexpr (is_whole<K>::value) {
        SCOPED_TRACE(std::string(f.key));
        expect_table_matches(*f.kind.spec, defs, internal);
    } else if constexpr (reads_itself<K>()) {
        return;
    } else {
        MemberFacts m;
        m.key = f.key;
        if constexpr (is_within<K>::value) {
            m.within = true;
            m.parent = f.kind.parent;
        } else {
            m.kind_check = &schema_kind_of<K>;
            m.kind = &f.kind;
        }
        // The else branch is discarded for lenient kinds, which therefore need not declare
        // kOptional at all.
        if constexpr (lenient<K>()) m.checks_required = false;
        else m.optional = K::kOptional;
        m.limits = std::is_same_v<K, sb::RequestLimitsKind>;
        expect_member_matches(m, defs, internal);
    }
}

// Every key of the table is a property of one of the schema's definitions `defs`, of the
// type its kind reads; where there is one definition, a kind that refuses an absent member
// reads a required key and an optional one a key that is not required (a lenient kind
// reads a key whatever the schema requires of it). A member within another is a property
// of that one's key; a field that reads the object itself has no key, and a part read from
// it whole is checked against the same definitions. `internal` names the members only the
// program's own callers send: no property of the schema.
template <class Spec>
void expect_table_matches(const Spec& spec, const std::vector<const value::Value*>& defs,
                          const std::set<std::string>& internal) {
    SCOPED_TRACE(std::string(spec.name));
    // The fold runs the check over each field in table order. The scoped trace above names the
    // table, and those below it the member, so a failure reads as a path.
    codec::apply([&](const auto&... f) { (expect_field_matches(f, defs, internal), ...); }, spec.fields);
}
template <class Spec>
void expect_table_matches(const Spec& spec, const value::Value& def, const std::set<std::string>& internal) {
    expect_table_matches(spec, std::vector<const value::Value*>{&def}, internal);
}
// The table checked against the definitions its name gives: one, or several a table that
// several requests share names ("Mine/Capture/..."), each key found in one of them.
template <class Spec>
void expect_table_matches_schema(const Spec& spec) {
    std::vector<const value::Value*> defs;
    std::string_view names = spec.name;
    // Takes names off the front until none is left. For "Mine/Capture" the first turn adds Mine
    // and leaves "Capture"; the second finds no slash, adds Capture and leaves an empty view,
    // which ends the loop.
    while (!names.empty()) {
        const std::size_t slash = names.find('/');
        defs.push_back(&request_def(names.substr(0, slash)));
        names = slash == std::string_view::npos ? std::string_view() : names.substr(slash + 1);
    }
    expect_table_matches(spec, defs);
}

// What a generated record's members borrow, kept while it is compared.
struct Generated {
    std::deque<std::string> texts;
};

// A generated record written into a request's members: a value the kind reads as it
// stands is a member object of its own (members within it join it).
struct Written {
    std::vector<value::Member> members;
    std::map<std::string, std::vector<value::Member>, std::less<>> objects;
    std::vector<std::string> order;
    void object_member(std::string_view parent, value::Member m) {
        auto [at, added] = objects.try_emplace(std::string(parent));
        // A parent is noted the first time it is seen, so the objects are written in order of
        // first use and not in the map's alphabetical order.
        if (added) order.emplace_back(parent);
        at->second.push_back(std::move(m));
    }
    // Moves the collected members out, so it is meant to be called once, when writing is finished.
    // Plain members come first and the gathered objects follow them.
    value::Value tree() {
        for (const std::string& key : order) members.emplace_back(key, value::Value::object(std::move(objects[key])));
        return value::Value::object(std::move(members));
    }
};

template <class Spec>
typename Spec::value_type generated_record(const Spec& spec, std::size_t seed, Generated& g);
template <class Spec>
void write_record(Written& out, const Spec& spec, const typename Spec::value_type& made, std::size_t seed);
template <class Spec>
value::Value record_tree(const Spec& spec, const typename Spec::value_type& made, std::size_t seed) {
    Written written;
    write_record(written, spec, made, seed);
    return written.tree();
}

// A member of each kind with values made from `seed`; a member read as it stands is made
// when it is written and compared with the tree's.
template <class K>
typename K::value_type generated(const K& kind, std::size_t seed, Generated& g) {
    using T = typename K::value_type;
    if constexpr (is_within<K>::value) {
        return generated(kind.kind, seed, g);
    } else if constexpr (is_nested<K>::value || is_whole<K>::value) {
        return generated_record(*kind.spec, seed, g);
    } else if constexpr (is_each<K>::value) {
        T out;
        // Two elements with different seeds, for example 12 and 13 for seed 3, so their order is
        // tested too. write_member uses the same formula and has to be changed along with this
        // one.
        for (std::size_t i = 0; i < 2; ++i) out.push_back(generated_record(*kind.spec, seed * 4 + i, g));
        return out;
    } else if constexpr (std::is_same_v<K, sb::RequestCountKind> || required_read_of<K, std::uint64_t>()) {
        // Gives 1 for seed 0 and 8 for seed 1, so a count is never zero, and a reader that left
        // the default in place would be noticed.
        return 7 * seed + 1;
    } else if constexpr (required_read_of<K, bool>()) {
        return seed % 2 == 0;
    } else if constexpr (required_read_of<K, snapshot_projection::SignalWindow>()) {
        // An even seed asks for the current turn with a count of 0, an odd one for a number of
        // turns: seed 3 gives 15. The even form leaves the count at 0 because just the words
        // "current_turn" are written for it.
        return snapshot_projection::SignalWindow{seed % 2 == 0, seed % 2 == 0 ? 0 : 5 * seed};
    } else if constexpr (required_read_of<K, std::vector<std::string_view>>()) {
        return T{g.texts.emplace_back("first " + std::to_string(seed)), g.texts.emplace_back("second " + std::to_string(seed))};
    } else if constexpr (std::is_same_v<K, sb::RequestCountIfPresentKind> ||
                         std::is_same_v<K, sb::RequestCountIfCountKind>) {
        // Even seeds give a value and odd ones none: seed 2 gives 6, seed 3 leaves the member out.
        // Seed 0 gives a present 0, which a reader must keep apart from an absent member.
        return seed % 2 == 0 ? std::optional<std::uint64_t>(3 * seed) : std::nullopt;
    } else if constexpr (std::is_same_v<K, sb::RequestLimitsKind>) {
        sb::Limits limits;
        // Consecutive fields get consecutive numbers, for example 16, 17 and 18 for seed 16, so
        // two limits read in each other's place would be noticed.
        for (std::size_t i = 0; i < status::kLimitFields.size(); ++i) limits.*(status::kLimitFields[i].second) = seed + i;
        limits.deadline_unix_ms = 1000 + seed;
        return limits;
    } else if constexpr (std::is_same_v<K, sb::RequestIsKind>) {
        return seed % 2 == 0;
    } else if constexpr (std::is_same_v<T, std::optional<unsigned __int128>>) {
        // The record holds a millionfold of what the request says, so the value is a whole
        // multiple of 1,000,000 and survives the division in write_member. Adding 1 keeps it
        // positive, since the request's member may not be 0.
        return static_cast<unsigned __int128>(seed + 1) * 1'000'000u;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "text " + std::to_string(seed);
    } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::optional<std::string_view>>) {
        return std::string_view(g.texts.emplace_back("text " + std::to_string(seed)));
    } else {
        (void)kind;
        return T{};
    }
}

// A member of each kind in a request tree.
template <class K>
void write_member(Written& out, const K& kind, std::string_view key, const typename K::value_type& v, std::size_t seed) {
    using T = typename K::value_type;
    [[maybe_unused]] const auto put = [&](value::Value written) { out.members.emplace_back(key, std::move(written)); };
    // A list that is read as it stands needs some content but no particular one. The seed in its
    // text keeps the lists of different members apart.
    [[maybe_unused]] const auto list = [&] { return value::Value::array({value::Value::string("item " + std::to_string(seed))}); };
    if constexpr (is_within<K>::value) {
        // The inner kind writes into a scratch record first, because it knows its own key but not
        // that it belongs under a parent. The members that result are then added to the parent's
        // object.
        Written inner;
        write_member(inner, kind.kind, key, v, seed);
        for (value::Member& m : inner.members) out.object_member(kind.parent, std::move(m));
    } else if constexpr (is_whole<K>::value) {
        write_record(out, *kind.spec, v, seed);
    } else if constexpr (reads_itself<K>()) {
        return;
    } else if constexpr (is_nested<K>::value) {
        put(record_tree(*kind.spec, v, seed));
    } else if constexpr (is_each<K>::value) {
        std::vector<value::Value> elements;
        for (std::size_t i = 0; i < v.size(); ++i) elements.push_back(record_tree(*kind.spec, v[i], seed * 4 + i));
        put(value::Value::array(std::move(elements)));
    } else if constexpr (std::is_same_v<K, sb::RequestCountKind> || required_read_of<K, std::uint64_t>()) {
        put(value::Value::from_u64(v));
    } else if constexpr (required_read_of<K, bool>()) {
        put(value::Value::boolean(v));
    } else if constexpr (required_read_of<K, snapshot_projection::SignalWindow>()) {
        // One member has two forms: the text "current_turn" or a number. The flag decides, so the
        // count is not written when the flag is set.
        put(v.current_turn ? value::Value::string("current_turn") : value::Value::from_u64(v.count));
    } else if constexpr (required_read_of<K, std::vector<std::string_view>>()) {
        std::vector<value::Value> texts;
        for (const std::string_view text : v) texts.push_back(value::Value::string(text));
        put(value::Value::array(std::move(texts)));
    } else if constexpr (required_read_of<K, std::span<const value::Value>>()) {
        put(list());
    } else if constexpr (std::is_same_v<K, sb::RequestLimitsKind>) {
        // One field of the record becomes two members of the request, the limits object and the
        // deadline beside it, so both keys are written here by name and `key` is not used.
        out.members.emplace_back("limits", sb::write_scan_limits(v));
        out.members.emplace_back("deadline_unix_ms", value::Value::from_u64(v.deadline_unix_ms));
    } else if constexpr (std::is_same_v<K, sb::RequestIsKind>) {
        // The value read is whether the member equals `literal`, turned round when `unless` is
        // true, and this reverses it. With literal false and unless true, a wanted true equals
        // unless, so !false is written, that is true; a wanted false writes the literal false.
        put(value::Value::boolean(v != kind.unless ? kind.literal : !kind.literal));
    } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
        // An empty optional writes no member at all instead of a null, so the reader meets a key
        // that is truly absent.
        if (v) put(value::Value::from_u64(*v));
    } else if constexpr (std::is_same_v<T, std::optional<unsigned __int128>>) {
        // Undoes the factor of 1,000,000: 17,000,000 in the record is written as 17. The narrowing
        // to 64 bits is harmless for the small seeds used here.
        put(value::Value::from_u64(static_cast<std::uint64_t>(*v / 1'000'000u)));
    } else if constexpr (std::is_same_v<T, std::optional<std::string_view>>) {
        put(value::Value::string(*v));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        put(value::Value::string(v));
    } else if constexpr (std::is_same_v<K, sb::RequestArrayIfGivenKind> || std::is_same_v<K, sb::RequestCopiedArrayKind>) {
        put(list());
    } else if constexpr (std::is_same_v<K, sb::RequestPresentKind>) {
        // Where the entry does not ask for an array, an object with one member is written. It goes
        // through object_member so that entries which read inside the same parent add to that
        // object.
        if (kind.array) put(list());
        else out.object_member(key, value::Member("seed", value::Value::from_u64(seed)));
    } else {
        out.object_member(key, value::Member("seed", value::Value::from_u64(seed)));
    }
}

template <class Spec>
typename Spec::value_type generated_record(const Spec& spec, std::size_t seed, Generated& g) {
    typename Spec::value_type made{};
    std::size_t i = 0;
    // Field i gets the seed 16 times the record's seed plus i, so record 1 uses 16, 17, 18 and so
    // on. The comma fold runs strictly from left to right, which keeps i in step with the field
    // order.
    codec::apply([&](const auto&... f) { ((made.*(f.member) = generated(f.kind, seed * 16 + i++, g)), ...); }, spec.fields);
    return made;
}
template <class Spec>
void write_record(Written& out, const Spec& spec, const typename Spec::value_type& made, std::size_t seed) {
    std::size_t i = 0;
    // Must derive the same seeds as generated_record. The lists and objects that are made during
    // writing, and the elements of nested records, take their contents from these numbers.
    codec::apply([&](const auto&... f) { (write_member(out, f.kind, f.key, made.*(f.member), seed * 16 + i++), ...); },
                 spec.fields);
}

template <class Spec>
void expect_same_record(const Spec& spec, const typename Spec::value_type& read, const typename Spec::value_type& made,
                        const value::Value& tree);

// Whether a member read back is the one written: a member read as it stands is the tree's
// own, a nested record is compared member by member.
template <class K>
void expect_same(const K& kind, std::string_view key, const typename K::value_type& read,
                 const typename K::value_type& made, const value::Value& tree) {
    SCOPED_TRACE(std::string(key));
    if constexpr (is_whole<K>::value) {
        expect_same_record(*kind.spec, read, made, tree);
    } else if constexpr (reads_itself<K>()) {
        // Such a field points at the object it was read from, so its address is the tree's own and
        // no key is involved.
        EXPECT_EQ(read, &tree);
    } else if constexpr (is_nested<K>::value) {
        expect_same_record(*kind.spec, read, made, *tree.find(key));
    } else if constexpr (is_each<K>::value) {
        ASSERT_EQ(read.size(), made.size());
        for (std::size_t i = 0; i < read.size(); ++i)
            expect_same_record(*kind.spec, read[i], made[i], tree.find(key)->as_array()[i]);
    } else if constexpr (borrows_member<K>()) {
        EXPECT_EQ(read, tree.find(key));
    } else if constexpr (std::is_same_v<K, sb::RequestCopiedArrayKind>) {
        EXPECT_TRUE(read == *tree.find(key));
    } else if constexpr (required_read_of<K, std::span<const value::Value>>()) {
        // Comparing the data pointers shows that the span refers to the tree's array itself. A
        // copy with equal contents would pass a comparison by value and fail this one.
        EXPECT_EQ(read.data(), tree.find(key)->as_array().data());
        EXPECT_EQ(read.size(), tree.find(key)->as_array().size());
    } else if constexpr (std::is_same_v<K, sb::RequestCopyKind>) {
        EXPECT_TRUE(read && *read == *tree.find(key));
    } else {
        EXPECT_TRUE(read == made);
    }
}

template <class Spec>
void expect_same_record(const Spec& spec, const typename Spec::value_type& read, const typename Spec::value_type& made,
                        const value::Value& tree) {
    // Refusals are stored with the record instead of stopping the read, so they are looked at
    // first; a refused member could otherwise still happen to hold a matching default.
    EXPECT_FALSE(read.refusals.any());
    codec::apply([&](const auto&... f) { (expect_same(f.kind, f.key, read.*(f.member), made.*(f.member), tree), ...); },
                 spec.fields);
}

// A generated record written as a request tree reads back as the same members, with no refusal.
template <class Spec>
void expect_round_trip(const Spec& spec) {
    SCOPED_TRACE(std::string(spec.name));
    // For a record's first field the three turns give the seeds 0, 16 and 32. `g` and `tree` have
    // to outlive the comparison, since `made` has views into the first and `read` points into the
    // second.
    for (std::size_t seed = 0; seed < 3; ++seed) {
        Generated g;
        const typename Spec::value_type made = generated_record(spec, seed, g);
        const value::Value tree = record_tree(spec, made, seed);
        const typename Spec::value_type read = codec::read_tree(tree, spec);
        expect_same_record(spec, read, made, tree);
    }
}

}  // namespace request_tables

TEST(SnapshotRequestTables, EachTableMatchesItsSchemaDefinitionAndRoundTrips) {
    namespace rt = request_tables;
    rt::expect_table_matches_schema(kTailRequest);
    rt::expect_table_matches_schema(kReleaseRequest);
    rt::expect_table_matches_schema(kClassifier);
    rt::expect_table_matches_schema(kLeaseHandle);
    rt::expect_table_matches_schema(kAcquireRequest);
    // The same table also reads a warm root, so it is held to both definitions. A change that
    // suits one and not the other fails in one of these two lines.
    rt::expect_table_matches(kAcquireRequest, rt::request_def("WarmRoot"));
    // The two names in the set are members of the table that the published schema does not have.
    // They are checked for being absent from it.
    rt::expect_table_matches(kDiscoverRequest, rt::request_def("Discover"),
                             {"follow_directory_symlinks", "preserve_aliases"});
    rt::expect_table_matches_schema(kLocateRequest);
    rt::expect_table_matches_schema(kResolveRequest);
    rt::expect_table_matches_schema(kResolutionAcquire);
    rt::expect_table_matches_schema(kResumeRequest);
    rt::expect_table_matches_schema(kQueryRequest);
    rt::expect_table_matches_schema(kWindowView);
    rt::expect_table_matches(kPreparedMembership, rt::request_def("PrepareGraph"));
    rt::expect_table_matches(kRegisteredMembership, rt::request_def("WarmRegistered"));
    // This table describes a part of the call context and not of a request, so its definition is
    // taken from that schema. The store configuration below has no named definition; the root of
    // its schema is used directly.
    rt::expect_table_matches(kAuthorityRecord,
                             *rt::embedded(snapshot_protocol::EmbeddedSchema::call_context).find("$defs")->find(
                                 "RestrictedAuthority"));
    rt::expect_table_matches(kCacheConfigRecord, rt::embedded(snapshot_protocol::EmbeddedSchema::store_config));

    rt::expect_round_trip(kTailRequest);
    rt::expect_round_trip(kReleaseRequest);
    rt::expect_round_trip(kClassifier);
    rt::expect_round_trip(kLeaseHandle);
    rt::expect_round_trip(kAcquireRequest);
    rt::expect_round_trip(kDiscoverRequest);
    rt::expect_round_trip(kLocateRequest);
    rt::expect_round_trip(kResolveRequest);
    rt::expect_round_trip(kResolutionAcquire);
    rt::expect_round_trip(kResumeRequest);
    rt::expect_round_trip(kQueryRequest);
    rt::expect_round_trip(kWindowView);
    rt::expect_round_trip(kRegisteredMembership);
    rt::expect_round_trip(kAuthorityRecord);
    rt::expect_round_trip(kCacheConfigRecord);
}

// The tables of the projection, graph, warm and window requests and of their parts; those
// with no definition of their own in the schema (a publication and its producer's counters,
// the question of a prepared query, an observer) are only round-tripped.
TEST(SnapshotRequestTables, ProjectionGraphWarmAndWindowTablesMatchTheSchemaAndRoundTrip) {
    request_tables::expect_table_matches_schema(kActivityAnchor);
    request_tables::expect_table_matches_schema(kPublicationLimits);
    request_tables::expect_table_matches_schema(kPublicationView);
    request_tables::expect_table_matches_schema(kPrepareGraphRequest);
    request_tables::expect_table_matches_schema(kPreparedGraphHandle);
    request_tables::expect_table_matches_schema(kQueryGraphRequest);
    request_tables::expect_table_matches_schema(kSubagentQuestion);
    request_tables::expect_table_matches_schema(kSubagentQueryRequest);
    request_tables::expect_table_matches_schema(kWarmRegisteredRequest);
    request_tables::expect_table_matches_schema(kHydrationHandle);
    request_tables::expect_table_matches_schema(kWindowRequest);

    request_tables::expect_round_trip(kActivityAnchor);
    request_tables::expect_round_trip(kPublicationLimits);
    request_tables::expect_round_trip(kPublicationView);
    request_tables::expect_round_trip(kOwnedPublicationRequest);
    request_tables::expect_round_trip(kProducerWork);
    request_tables::expect_round_trip(kProducerUsage);
    request_tables::expect_round_trip(kPrepareGraphRequest);
    request_tables::expect_round_trip(kGraphObserver);
    request_tables::expect_round_trip(kPreparedGraphHandle);
    request_tables::expect_round_trip(kPreparedGraphQuestion);
    request_tables::expect_round_trip(kQueryGraphRequest);
    request_tables::expect_round_trip(kSubagentQuestion);
    request_tables::expect_round_trip(kSubagentQueryRequest);
    request_tables::expect_round_trip(kWarmRegisteredRequest);
    request_tables::expect_round_trip(kHydrationHandle);
    request_tables::expect_round_trip(kWindowRequest);
}

// The projection's tables: each against the definitions it reads (a question or a selector
// reads the members of every kind of its union), and round-tripped where no key is read
// twice.
TEST(SnapshotRequestTables, ProjectionRequestTablesMatchTheSchemaAndRoundTrip) {
    namespace sp = snapshot_projection;
    request_tables::expect_table_matches_schema(sp::kViewSelector);
    request_tables::expect_table_matches_schema(sp::kProjectionView);
    request_tables::expect_table_matches_schema(sp::kRenderBudget);
    request_tables::expect_table_matches_schema(sp::kHydrationBudget);
    request_tables::expect_table_matches_schema(sp::kInputRegex);
    request_tables::expect_table_matches_schema(sp::kNativeQuery);
    request_tables::expect_table_matches_schema(sp::kCaptureAnchor);
    request_tables::expect_table_matches_schema(sp::kCaptureRequest);
    request_tables::expect_table_matches_schema(sp::kHydrateRequest);
    request_tables::expect_table_matches_schema(sp::kActivityProbeRequest);
    request_tables::expect_table_matches_schema(sp::kProjectionRequest);

    request_tables::expect_round_trip(sp::kViewSelector);
    request_tables::expect_round_trip(sp::kRenderBudget);
    request_tables::expect_round_trip(sp::kHydrationBudget);
    request_tables::expect_round_trip(sp::kInputRegex);
    request_tables::expect_round_trip(sp::kCaptureAnchor);
    request_tables::expect_round_trip(sp::kCaptureRequest);
    request_tables::expect_round_trip(sp::kHydrateRequest);
    request_tables::expect_round_trip(sp::kActivityProbeRequest);
}

// A request read from its tree keeps each member's refusal for the step that needs that
// member, whatever the table's order; a member some paths skip refuses only a present value
// of the wrong type.
TEST(SnapshotRequestTables, EachRefusalIsKeptForTheStepThatNeedsIt) {
    // A request's texts borrow the tree it was read from, which outlives it here.
    const value::Value tail_tree = test::json(R"({"limits":{},"count":"3","path":"/p"})");
    const TailRequest tail(tail_tree);
    EXPECT_EQ(codec::reached(kTailRequest, tail, &TailMembers::limits).error(),
              snapshot_budget::invalid_request_error("missing count max_read_bytes"));
    EXPECT_EQ(codec::reached(kTailRequest, tail, &TailMembers::count).error(),
              snapshot_budget::invalid_request_error("missing count count"));
    EXPECT_TRUE(codec::reached(kTailRequest, tail, &TailMembers::path).ok());
    EXPECT_EQ(tail.path, "/p");

    // A number where a text belongs is refused, although the kind beside it reads without trouble.
    // The next document has null in the same place, which counts as not given and is accepted.
    const value::Value release_tree = test::json(R"({"kind":"cursor","owner_epoch":4})");
    const ReleaseRequest release(release_tree);
    EXPECT_TRUE(codec::reached(kReleaseRequest, release, &ReleaseMembers::kind).ok());
    EXPECT_EQ(release.kind, "cursor");
    EXPECT_EQ(codec::reached(kReleaseRequest, release, &ReleaseMembers::owner_epoch).error(),
              snapshot_budget::invalid_request_error("missing string owner_epoch"));

    const value::Value cursor_tree = test::json(R"({"kind":"cursor","owner_epoch":null})");
    const ReleaseRequest cursor(cursor_tree);
    EXPECT_TRUE(codec::reached(kReleaseRequest, cursor, &ReleaseMembers::owner_epoch).ok());
    EXPECT_FALSE(cursor.owner_epoch.has_value());
    EXPECT_EQ(codec::reached(kReleaseRequest, cursor, &ReleaseMembers::token).error(),
              snapshot_budget::invalid_request_error("missing string token"));
}

// The moved tables keep their refusals where the older reader answered: a part read from
// an absent member refuses with its operation's text, a list that is not an array with its
// own, a context's authority that is no object with each member's text, and a list a
// caller inside the program hands over breaks the same rule.
TEST(SnapshotRequestTables, PartsAndListsRefuseAsTheyDidBefore) {
    const value::Value window_tree = test::json(R"({"limits":{}})");
    ViewMembers view;
    // Reading the part reports success although "view" is not there. The refusal is kept in the
    // part, and each of its members answers with a text of its own.
    ASSERT_TRUE(snapshot_budget::request_nested(kWindowView).read_tree(window_tree, "view", view).ok());
    EXPECT_EQ(codec::reached(kWindowView, view, &ViewMembers::view).error(),
              snapshot_budget::invalid_request_error("missing view"));
    EXPECT_EQ(codec::reached(kWindowView, view, &ViewMembers::handle).error(),
              snapshot_budget::invalid_request_error("missing view handle"));
    EXPECT_EQ(view.classifier, nullptr);

    // An empty list of ids is accepted, a text in place of the list of roots is refused with the
    // same error as a missing one, and a time of 0 fails because the value must be positive.
    const value::Value members_tree = test::json(R"({"thread_ids":[],"roots":"/r","active_since_unix_ms":0})");
    const MembershipMembers members(members_tree);
    EXPECT_TRUE(members.reached(&MembershipParts::thread_ids).ok());
    EXPECT_EQ(members.reached(&MembershipParts::roots).error(), snapshot_prepared::missing_registered_roots());
    EXPECT_EQ(members.reached(&MembershipParts::direct_paths).error(),
              snapshot_prepared::missing_registered_direct_paths());
    EXPECT_EQ(members.reached(&MembershipParts::active_since_ns).error(),
              snapshot_budget::invalid_request_error("active_since_unix_ms must be a positive integer"));

    // Two kinds of wrong type side by side: an object for "roots" is refused as missing, while a
    // number for "checkpoint" is passed over and reads as no checkpoint. The two flags that are
    // not given take their defaults, true for following links and false for keeping aliases.
    const value::Value discover_tree = test::json(R"({"operation":"discover","roots":{},"checkpoint":7})");
    const DiscoverRequest discover(discover_tree);
    EXPECT_EQ(discover.document, &discover_tree);
    EXPECT_EQ(discover.reached(&DiscoverMembers::roots).error(), snapshot_budget::invalid_request_error("missing roots"));
    EXPECT_FALSE(discover.checkpoint.has_value());
    EXPECT_TRUE(discover.follow_links);
    EXPECT_FALSE(discover.preserve_aliases);

    // The authority is a bare text here and not an object. Its members are each reported as
    // missing, so a caller sees the same messages as for an empty object.
    const value::Value authority_tree = test::json(R"("user")");
    const Authority authority(authority_tree);
    EXPECT_EQ(authority.reached(&AuthorityMembers::effective_uid).error(),
              snapshot_budget::invalid_request_error("missing string effective_uid"));
    EXPECT_EQ(authority.reached(&AuthorityMembers::roots).error(), snapshot_budget::invalid_request_error("missing roots"));

    // Built from members without any document, with a text where the list of ids belongs. It has
    // to give the refusal a parsed request would give, while an empty array of roots counts as a
    // list.
    const LocateRequest made("own", value::Value::string("s"), value::Value::array({}), snapshot_budget::Limits{});
    EXPECT_EQ(made.reached(&LocateMembers::session_ids).error(),
              snapshot_budget::invalid_request_error("missing session_ids"));
    EXPECT_TRUE(made.reached(&LocateMembers::roots).ok());
    EXPECT_TRUE(made.reached(&LocateMembers::limits).ok());
}

// ---- Construction ----

TEST_F(SnapshotServiceTest, EmptyConfigurationTakesEveryDefault) {
    // Two owners with the same configuration, so what differs between them is minted per owner;
    // the epoch must be such a value.
    OwnerHandle a = open();
    OwnerHandle b = open();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->settings, OwnerSettings{});
    EXPECT_EQ(a->owner_epoch.size(), 64u);
    EXPECT_EQ(a->owner_epoch.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a->owner_epoch, b->owner_epoch);
    EXPECT_FALSE(a->disk_cache->reuse_mode());
    // The registry in force here is the empty one: one generation, the empty list's.
    EXPECT_EQ(a->default_registry_generation, support::sha256_hex("{}"));
    StateLock state = lock_snapshot_state(*a);
    // An owner registers the registry in force and the empty one. Here they are the same and share
    // a digest, so one entry remains; the test with a real registry expects two.
    EXPECT_EQ(state->registries.size(), 1u);
    EXPECT_TRUE(state->registries.contains(support::sha256_hex("{}")));
    EXPECT_EQ(state->counters, snapshot_budget::OwnerCounters{});
    EXPECT_EQ(state->admitted_request_bytes, 0u);
    EXPECT_EQ(state->disk_index_bytes, a->disk_cache->disk_usage());
    // The tables have reached the tier predicted for their full size before anything is stored in
    // them. Their memory is thus counted from the start and does not grow in the middle of a
    // request.
    EXPECT_EQ(state->exposed_leases.table().tier(), support::predicted_capacity(4 * 256));
    EXPECT_EQ(state->handle_tombstones.tier(), support::predicted_capacity(1024));
}

TEST_F(SnapshotServiceTest, ConfigurationValuesBoundsAndErrors) {
    // A case either names the error it expects or the setting to look at afterwards, so `member`
    // and `expected` have a meaning just where `error` is empty.
    struct Case {
        std::string config;
        std::optional<std::string> error;  // none: opens
        std::uint64_t OwnerSettings::*member = nullptr;
        std::uint64_t expected = 0;
    };
    // A setting of the wrong type falls back to its default instead of failing: "5", -5, 2.5, true
    // and null all leave max_leases at 256. Page items are capped, so 1000 becomes 256 while 7
    // stays 7. Zero is refused for a max_ bound but allowed for a hook reserve, and a
    // configuration that is not an object counts as empty.
    const std::vector<Case> cases = {
        {R"({"max_items_per_page":1000})", {}, &OwnerSettings::max_items_per_page, 256},
        {R"({"max_items_per_page":7})", {}, &OwnerSettings::max_items_per_page, 7},
        {R"({"max_items_per_page":0})", "zero store bound"},
        {R"({"reserved_hook_leases":0})", {}, &OwnerSettings::reserved_hook_leases, 0},
        {R"({"reserved_hook_loads":0})", {}, &OwnerSettings::reserved_hook_loads, 0},
        {R"({"max_leases":"5"})", {}, &OwnerSettings::max_leases, 256},
        {R"({"max_leases":-5})", {}, &OwnerSettings::max_leases, 256},
        {R"({"max_leases":2.5})", {}, &OwnerSettings::max_leases, 256},
        {R"({"max_leases":true})", {}, &OwnerSettings::max_leases, 256},
        {R"({"max_leases":null})", {}, &OwnerSettings::max_leases, 256},
        {R"({"max_leases":3})", {}, &OwnerSettings::max_leases, 3},
        {R"({"max_lease_ms":1234})", {}, &OwnerSettings::max_lease_ms, 1234},
        {R"({"max_leases":9007199254740991})", "retained cap below startup footprint"},
        {R"({"max_leases":100000000})", "retained cap below startup footprint"},
        // A cap that would admit the table, but no memory that could hold it.
        {R"({"max_leases":8796093022208,"max_retained_bytes":9007199254740991})",
         "max_leases exceeds what the retained cap can presize"},
        {R"({"max_leases":4611686018427387904})", "max_leases exceeds what the retained cap can presize"},
        {R"({"max_retained_bytes":1000})", "retained cap below startup footprint"},
        {R"([1,2])", {}, &OwnerSettings::max_leases, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        auto owner = open_snapshot_service(json(c.config));
        if (c.error) {
            ASSERT_FALSE(owner.ok());
            EXPECT_EQ(owner.error().message, *c.error);
            EXPECT_EQ(owner.error().kind, ErrorKind::invalid_request);
        } else {
            ASSERT_TRUE(owner.ok()) << owner.error().message;
            EXPECT_EQ(owner.value()->settings.*c.member, c.expected);
        }
    }
    // Every bound beginning with max_ refuses 0.
    for (std::size_t i = 0; i < 17; ++i) {
        const std::string config = "{\"" + std::string(kOwnerSettingFields[i].key) + "\":0}";
        SCOPED_TRACE(config);
        auto owner = open_snapshot_service(json(config));
        ASSERT_FALSE(owner.ok());
        EXPECT_EQ(owner.error().message, "zero store bound");
    }
}

TEST_F(SnapshotServiceTest, RetainedCapMayEqualTheStartupFootprint) {
    std::uint64_t footprint = 0;
    {
        OwnerHandle probe = open();
        StateLock state = lock_snapshot_state(*probe);
        // What the disk cache already holds is part of the retained total but not of the startup
        // check, so it is taken off. Without that, the boundary tested below would be off by
        // whatever the disk holds.
        footprint = owner_gauges(*state).retained_total_accounted_bytes - state->disk_index_bytes;
    }
    // An idle owner must take less than one percent of the default cap of 1,073,741,824 bytes,
    // that is under about 10.7 million.
    EXPECT_LT(footprint, 1'073'741'824u / 100);
    // The boundary is tested from both sides: a cap equal to the footprint opens, and one byte
    // less is refused. The reserve is lowered to 1 so that its much larger default does not come
    // into play with such a small cap.
    const std::string at = R"({"reserved_hook_accounted_bytes":1,"max_retained_bytes":)" + std::to_string(footprint) + "}";
    EXPECT_TRUE(open_snapshot_service(json(at)).ok());
    const std::string below =
        R"({"reserved_hook_accounted_bytes":1,"max_retained_bytes":)" + std::to_string(footprint - 1) + "}";
    auto refused = open_snapshot_service(json(below));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "retained cap below startup footprint");
}

TEST_F(SnapshotServiceTest, RegistryInForceIsInstalledBesideTheEmptyOne) {
    toolcall::ToolDefinitions defs;
    defs.emplace("mcp_edit", toolcall::ToolDefinitionBody{"Edit", std::nullopt});
    auto in_force = std::make_shared<const toolcall::ToolRegistry>(std::move(defs));
    OwnerHandle owner;
    {
        const toolcall::ScopedToolRegistry scope(in_force);
        // The registry is in force just while the owner opens. The checks below run after the
        // scope has ended, so they show that the owner keeps what it installed then.
        owner = open();
    }
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->default_registry_generation, support::sha256_hex(in_force->canonical_json()));
    StateLock state = lock_snapshot_state(*owner);
    EXPECT_EQ(state->registries.size(), 2u);
    EXPECT_TRUE(state->registries.contains(owner->default_registry_generation));
    EXPECT_TRUE(state->registries.contains(support::sha256_hex("{}")));
    // Both footprints are retained as index bytes.
    EXPECT_EQ(state->ledger.total(ledger::RetainClass::IndexCapacity),
              toolcall::hash_table_footprint(*in_force).front().second +
                  toolcall::hash_table_footprint(toolcall::ToolRegistry(toolcall::ToolDefinitions{})).front().second);
}

TEST_F(SnapshotServiceTest, ProducerNullAndAbsentBothKeepFactsPrivate) {
    OwnerHandle absent = open();
    // An explicit null means the same as leaving the producer out. A producer name is what
    // switches the disk cache to reuse mode, so of the three owners just the last one has it.
    OwnerHandle null = open(R"({"prepared_fact_producer":null})");
    OwnerHandle named = open(R"({"prepared_fact_producer":"host-a"})");
    ASSERT_TRUE(absent && null && named);
    EXPECT_FALSE(absent->disk_cache->reuse_mode());
    EXPECT_FALSE(null->disk_cache->reuse_mode());
    EXPECT_TRUE(named->disk_cache->reuse_mode());
}

TEST_F(SnapshotServiceTest, KeyMaterialErrorsNameTheSystemErrorOnly) {
    // The second argument replaces the file that the owner reads its key material from, which lets
    // the test make that read fail in different ways.
    auto missing = open_snapshot_service(json("{}"), "/nonexistent/random");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    // /dev/null opens but ends at once, so the read comes up short. That is reported as "changed",
    // whereas a path that does not exist is "missing".
    auto empty = open_snapshot_service(json("{}"), "/dev/null");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind, ErrorKind::changed);
    EXPECT_EQ(empty.error().message, "failed to fill whole buffer");

    // A directory can be opened on Linux but not read as a file, so this fails at the read and not
    // at the open. Just the kind is compared, because the text is the system's.
    auto directory = open_snapshot_service(json("{}"), "/");
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().kind, ErrorKind::changed);
}

TEST_F(SnapshotServiceTest, TokensAreDistinctLowercaseDigests) {
    OwnerHandle owner = open();
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        // Alternates between two purposes on one owner, so the hundred tokens must differ both
        // within a purpose and across them. The set refuses a repeat, and the last line checks
        // that none equals the owner's epoch.
        const std::string token = mint_owner_token(*owner, i % 2 ? "lease" : "snapshot");
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(seen.insert(token).second);
    }
    EXPECT_EQ(seen.count(owner->owner_epoch), 0u);
}

TEST_F(SnapshotServiceTest, SchemaDefaultsAreTheOwnerDefaults) {
    const Value schema = json(snapshot_protocol::embedded_schema_text(snapshot_protocol::EmbeddedSchema::store_config));
    const Value& properties = *schema.find("properties");
    ASSERT_EQ(properties.size(), 22u);
    const OwnerSettings defaults;
    for (const SettingField& field : kOwnerSettingFields) {
        const Value* property = properties.find(field.key);
        ASSERT_NE(property, nullptr) << field.key;
        EXPECT_EQ(static_cast<std::uint64_t>(property->find("default")->as_i64()), defaults.*field.member) << field.key;
    }
    EXPECT_EQ(properties.find("max_prepared_disk_bytes")->find("default")->as_i64(), 2'147'483'648);
    EXPECT_TRUE(properties.find("prepared_fact_producer")->find("default")->is_null());

    // A configuration that passes the schema opens with exactly its values.
    std::string text = "{";
    std::uint64_t n = 0;
    // Each setting gets its default plus a running number, so no value equals its default and each
    // is raised by a different amount. A setting stored in another's place, or not read at all,
    // would then differ from what is expected.
    for (const SettingField& field : kOwnerSettingFields)
        text += "\"" + std::string(field.key) + "\":" + std::to_string(defaults.*field.member + ++n) + ",";
    // max_items_per_page is written a second time, and the later value is the one read. The raised
    // default of the loop would lie above the cap of 256 and come back lowered, so it is replaced
    // by 100.
    text += R"("max_items_per_page":100,"max_prepared_disk_bytes":1000000,"prepared_fact_producer":"host"})";
    auto config = snapshot_protocol::read_json_argument(text, snapshot_protocol::SnapshotSchema::store_config);
    ASSERT_TRUE(config.ok()) << config.error().message;
    auto owner = open_snapshot_service(config.value());
    ASSERT_TRUE(owner.ok()) << owner.error().message;
    n = 0;
    for (const SettingField& field : kOwnerSettingFields) {
        const std::uint64_t expected = field.key == "max_items_per_page" ? 100 : defaults.*field.member + ++n;
        // The conditional above does not evaluate ++n for this field, although the first loop
        // counted it. Stepping n here keeps the numbers of the remaining fields in line with the
        // text that was written.
        if (field.key == "max_items_per_page") ++n;
        EXPECT_EQ(owner.value()->settings.*field.member, expected) << field.key;
    }
    EXPECT_TRUE(owner.value()->disk_cache->reuse_mode());
}

TEST_F(SnapshotServiceTest, DiskCacheEndsWithTheOwner) {
    OwnerHandle owner = open();
    // The path is copied out first, since it is needed after the owner that knows it has been
    // destroyed.
    const std::string directory = owner->disk_cache->owner_directory_path();
    EXPECT_TRUE(stdfs::is_directory(directory));
    owner.reset();
    EXPECT_FALSE(stdfs::exists(directory));
}

// ---- Context ----

TEST(SnapshotContextTest, EffectiveUidParsing) {
    // One leading plus sign is allowed. 4294967295 is the largest 32-bit value and parses; one
    // more is refused instead of wrapping round to 0.
    EXPECT_EQ(parse_effective_uid("+0"), 0u);
    EXPECT_EQ(parse_effective_uid("4294967295"), 4294967295u);
    for (std::string_view bad : {"", "+", "-0", "1.0", "4294967296", "12a", " 1", "++1"})
        EXPECT_EQ(parse_effective_uid(bad), std::nullopt) << bad;
}

TEST(SnapshotContextTest, AuthorityChecks) {
    const std::string uid = uid_text();
    const std::string other = std::to_string(::geteuid() + 1);
    struct Case {
        std::string authority;  // the member's JSON, or empty for none
        std::string message;    // empty: passes
        ErrorKind kind = ErrorKind::invalid_request;
    };
    // The order of the checks shows in pairs of faults. An unknown kind with a foreign uid is
    // answered for the uid, and the same kind with the right uid for the kind. The last case
    // passes although its roots are a text, because no source path is given and the roots are not
    // needed.
    const std::vector<Case> cases = {
        {R"({"kind":"user","effective_uid":")" + uid + "\"}", ""},
        {R"({"kind":"user","effective_uid":"+)" + uid + "\"}", ""},
        {"", "missing authority"},
        {"7", "missing string effective_uid"},
        {R"({"kind":"user"})", "missing string effective_uid"},
        {R"({"kind":"user","effective_uid":"-0"})", "invalid effective uid"},
        {R"({"kind":"odd","effective_uid":")" + other + "\"}", "effective uid differs from owner",
         ErrorKind::permission_denied},
        {R"({"effective_uid":")" + uid + "\"}", "missing string kind"},
        {R"({"kind":"odd","effective_uid":")" + uid + "\"}", "unknown authority kind"},
        {R"({"kind":"restricted_roots","effective_uid":")" + uid + R"(","roots":"x"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authority);
        const Value context = json(c.authority.empty() ? "{}" : R"({"authority":)" + c.authority + "}");
        auto checked = read_authority(context);
        if (c.message.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error().message;
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().message, c.message);
            EXPECT_EQ(checked.error().kind, c.kind);
        }
    }
}

TEST(SnapshotContextTest, RestrictedRootsCompareWholeComponents) {
    char tmpl[] = "/tmp/rz-roots-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The temporary directory itself may be reached through a link. The tests compare with
    // resolved roots, so the base path is resolved before any other path is built from it.
    const std::string base = stdfs::canonical(tmpl).string();
    stdfs::create_directories(base + "/a/b");
    stdfs::create_directories(base + "/x");
    stdfs::create_symlink(base + "/x", base + "/link");
    const auto context = [&](const std::string& roots) {
        return json(R"({"authority":{"kind":"restricted_roots","effective_uid":")" + uid_text() + R"(","roots":)" +
                    roots + "}}");
    };
    const Value ab = context("[\"" + base + "/a/b\"]");
    // The source need not exist: just the root is resolved on disk, and the source is compared as
    // a path. The root itself counts as inside.
    EXPECT_TRUE(read_authority(ab, base + "/a/b/c/s.jsonl").ok());
    EXPECT_TRUE(read_authority(ab, base + "/a/b").ok());
    // "/a/bc" begins with the characters of "/a/b" but is another directory. A plain comparison of
    // prefixes would let it through, and comparing whole components does not.
    auto outside = read_authority(ab, base + "/a/bc/s.jsonl");
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().message, "source is outside authorized roots");
    EXPECT_EQ(outside.error().kind, ErrorKind::permission_denied);

    // The root is a link to /x and is resolved, so sources under /x are allowed. The source path
    // is taken as given, which is why the same place written through the link is refused: callers
    // have to pass a canonical path.
    const Value link = context("[\"" + base + "/link\"]");
    EXPECT_TRUE(read_authority(link, base + "/x/s.jsonl").ok());
    EXPECT_FALSE(read_authority(link, base + "/link/s.jsonl").ok());

    // An unresolvable root fails even when a later one would match.
    auto gone = read_authority(context("[\"" + base + "/none\",\"" + base + "/a/b\"]"), base + "/a/b/s.jsonl");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind, ErrorKind::missing);

    // Once a source is given, the roots are read and must be a list of texts. An empty list is
    // well formed but permits nothing, so it ends in the ordinary refusal for a source outside the
    // roots.
    auto not_list = read_authority(context("\"" + base + "\""), base + "/a/b/s.jsonl");
    ASSERT_FALSE(not_list.ok());
    EXPECT_EQ(not_list.error().message, "missing roots");
    auto not_text = read_authority(context("[1]"), base + "/a/b/s.jsonl");
    ASSERT_FALSE(not_text.ok());
    EXPECT_EQ(not_text.error().message, "invalid root");
    auto none = read_authority(context("[]"), base + "/a/b/s.jsonl");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "source is outside authorized roots");
    // Passing an error code keeps a failed removal from throwing, so tidying up cannot fail the
    // test.
    std::error_code ec;
    stdfs::remove_all(base, ec);
}

TEST_F(SnapshotServiceTest, LeaseCapsByAdmission) {
    OwnerHandle owner = open();
    // Review work gets 256 - 32 = 224 leases, because 32 are kept back for hooks. A hook may use
    // all 256, unless its work class is "background", in which case it is treated like the rest.
    EXPECT_EQ(lease_cap_for_context(*owner, context_of("review")).value(), 224u);
    EXPECT_EQ(lease_cap_for_context(*owner, context_of("hook")).value(), 256u);
    EXPECT_EQ(lease_cap_for_context(*owner, context_of("hook", R"(,"work_class":"background")")).value(), 224u);
    EXPECT_EQ(lease_cap_for_context(*owner, context_of("hook", R"(,"work_class":"foreground")")).value(), 256u);
    // The reserve of 32 is larger than the total of 8. The subtraction stops at 0; wrapping round
    // would give review work an enormous cap.
    OwnerHandle tight = open(R"({"max_leases":8,"reserved_hook_leases":32})");
    EXPECT_EQ(lease_cap_for_context(*tight, context_of("review")).value(), 0u);
    auto missing = lease_cap_for_context(*owner, json("{}"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "missing string admission");
}

TEST_F(SnapshotServiceTest, RegistryGenerationMustBeRegistered) {
    OwnerHandle owner = open();
    EXPECT_TRUE(check_registry_generation(*owner, context_of()).ok());
    auto unknown = check_registry_generation(*owner, json(R"({"registry_generation":"abc"})"));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message, "tool registry generation is not registered with this owner");
    auto missing = check_registry_generation(*owner, json("{}"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "missing string registry_generation");
}

// ---- Envelope ----

TEST(SnapshotEnvelopeTest, ThreeShapes) {
    snapshot_budget::OwnerCounters usage;
    usage.events_parsed = 3;
    // Neither a cursor nor a reason makes the reply "ok" and complete. The whole text is compared,
    // which also fixes the order of the members and the fact that absent ones are written as null.
    const Value ok = written(result_envelope(Value::string("a"), json(R"({"kind":"stats"})"), {{}, std::nullopt, std::nullopt}, usage));
    EXPECT_EQ(keys_of(ok), kEnvelopeKeys);
    EXPECT_EQ(compact(ok), R"({"schema":"tc-transcript.snapshot/1","id":"a","status":"ok","complete":true,)"
                           R"("data":{"kind":"stats"},"cursor":null,"reason":null,"usage":)" +
                               compact(snapshot_budget::write_owner_counters(usage)) + "}");

    const Value incomplete =
        written(result_envelope(Value::string("b"), json(R"({"kind":"loading"})"), {{}, std::string("tok"), std::string("why")}, usage));
    EXPECT_EQ(incomplete.find("status")->as_string(), "incomplete");
    EXPECT_FALSE(incomplete.find("complete")->as_bool());
    EXPECT_EQ(incomplete.find("cursor")->as_string(), "tok");
    EXPECT_EQ(incomplete.find("reason")->as_string(), "why");

    // A reason without a cursor is still incomplete: the data is cut short and there is nothing to
    // resume. A caller must therefore look at the status and not at the cursor.
    const Value truncated =
        written(result_envelope(Value::string("c"), json(R"({"kind":"tail"})"), {{}, std::nullopt, std::string("why")}, usage));
    EXPECT_EQ(truncated.find("status")->as_string(), "incomplete");
    EXPECT_TRUE(truncated.find("cursor")->is_null());

    const Value failed = written(failure_envelope(Value::string("d"), {"request cancelled", ErrorKind::cancelled}, usage));
    EXPECT_EQ(keys_of(failed), kEnvelopeKeys);
    EXPECT_EQ(failed.find("status")->as_string(), "cancelled");
    EXPECT_FALSE(failed.find("complete")->as_bool());
    EXPECT_TRUE(failed.find("data")->is_null());
    EXPECT_TRUE(failed.find("cursor")->is_null());
    EXPECT_EQ(failed.find("reason")->as_string(), "request cancelled");
    // A failure of the kind "incomplete" has the same status text as a partial answer. The null
    // data is what tells them apart.
    const Value kind0 = written(failure_envelope(Value::string("e"), {"x", ErrorKind::incomplete}, usage));
    EXPECT_EQ(kind0.find("status")->as_string(), "incomplete");
    EXPECT_TRUE(kind0.find("data")->is_null());
}

TEST(SnapshotEnvelopeTest, EncodedBoundCountsCompactBytes) {
    // The text contains an escaped quote, which takes two bytes in the encoding. The compact form
    // is 27 bytes long, so a bound of 27 passes and returns 27, and a bound of 26 is refused.
    const Value v = json(R"({"a":[1,2,"x\"y"],"b":null})");
    const std::uint64_t length = compact(v).size();
    EXPECT_EQ(check_encoded_reply_bound(v, length).value(), length);
    auto over = check_encoded_reply_bound(v, length - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, "encoded reply exceeds page bound");
    EXPECT_EQ(over.error().kind, ErrorKind::output_limit);
}

TEST(SnapshotEnvelopeTest, HandleLeaseIdsAreCollected) {
    // Only a text `lease_id` of an object `handle` names a lease.
    for (const char* handle : {R"({"lease_id":"L1"})", R"({"lease_id":5})", R"("L2")", "[1]"}) {
        const auto ids = read_reply_data(json(std::string(R"({"data":{"kind":"acquired","description":{"handle":)") +
                                              handle + "}}}"));
        ASSERT_TRUE(ids.ok());
        EXPECT_EQ(*ids, std::string_view(handle) == R"({"lease_id":"L1"})" ? std::vector<std::string>{"L1"}
                                                                             : std::vector<std::string>{});
    }
}

TEST_F(SnapshotServiceTest, StatsReplyAndItsMeasuredLength) {
    OwnerHandle owner = open();
    const Value reply = serve(*owner, request_of("stats"), context_of());
    EXPECT_EQ(keys_of(reply), kEnvelopeKeys);
    EXPECT_EQ(reply.find("status")->as_string(), "ok");
    EXPECT_TRUE(reply.find("complete")->as_bool());
    EXPECT_EQ(reply.find("id")->as_string(), "r1");
    const Value& data = *reply.find("data");
    EXPECT_EQ(keys_of(data), (std::vector<std::string>{"kind", "counters", "gauges"}));
    EXPECT_EQ(data.find("kind")->as_string(), "stats");
    EXPECT_EQ(data.find("counters")->size(), 20u);
    const Value& gauges = *data.find("gauges");
    EXPECT_EQ(gauges.size(), 8u);
    const auto gauge = [&](std::string_view name) { return gauges.find(name)->as_u64(); };
    // The total must be the plain sum of its four parts. A new sort of retained bytes that is
    // added to the total but not to a part, or the other way round, fails here.
    EXPECT_EQ(gauge("retained_total_accounted_bytes"),
              gauge("retained_entry_capacity_bytes") + gauge("retained_index_capacity_bytes") +
                  gauge("retained_projection_bytes") + gauge("pending_input_capacity_bytes"));
    // The request's own admission is in flight while stats looks.
    EXPECT_GE(gauge("pending_input_capacity_bytes"), kRequestAdmissionBytes);
    EXPECT_EQ(gauge("active_leases"), 0u);
    // The reported size covers the entire envelope, including the digits of this very number, so
    // it has to be settled together with the text that contains it.
    EXPECT_EQ(reply.find("usage")->find("output_bytes")->as_u64(), compact(reply).size());
    // Nothing stays admitted once the request ends.
    StateLock state = lock_snapshot_state(*owner);
    EXPECT_EQ(state->admitted_request_bytes, 0u);
}

// A tail charges each chunk it reads to the request's own admitted bytes: the envelope gives
// them all back when the request ends, whether the tail finished or a chunk's charge was
// refused.
TEST_F(SnapshotServiceTest, TailChargesItsChunksToTheRequestAndGivesThemBack) {
    const std::string path = dir_ + "/tail.jsonl";
    {
        std::ofstream out(path, std::ios::binary);
        // Forty records are written and thirty asked for, so the tail has to stop before the start
        // of the file. The records asked for come to several times the 512-byte step, which forces
        // more than one chunk.
        for (int i = 0; i < 40; ++i)
            out << R"({"type":"user","uuid":"u)" << i
                << R"(","sessionId":"s","timestamp":"2025-01-01T00:00:00.000Z","message":{"role":"user","content":"line )"
                << i << R"("}})" << '\n';
    }
    const std::string tail = R"(,"path":")" + path + R"(","count":30,"deadline_unix_ms":18446744073709551615,)"
                             R"("limits":{"max_read_bytes":1048576,"max_source_read_bytes":1048576,"max_events":256,)"
                             R"("max_items":256,"max_output_bytes":1000000,"max_discovery_entries":0,"max_sources":1})";
    OwnerHandle owner = open(R"({"max_read_bytes_per_step":512})");
    const Value served = serve(*owner, request_of("tail", tail), context_of());
    ASSERT_EQ(served.find("status")->as_string(), "ok") << compact(served);
    EXPECT_EQ(served.find("data")->find("records_json")->as_array().size(), 30u);
    // More than one step's worth of bytes was read, so the check that follows covers charges from
    // several chunks and not just the first.
    EXPECT_GT(served.find("usage")->find("source_bytes_read")->as_u64(), 512u);
    {
        StateLock state = lock_snapshot_state(*owner);
        EXPECT_EQ(state->admitted_request_bytes, 0u);
    }
    // Room for the request's admission and not for its first chunk's six bytes a byte.
    const std::uint64_t total = [&] {
        StateLock state = lock_snapshot_state(*owner);
        return owner_gauges(*state).retained_total_accounted_bytes;
    }();
    // The room left is the request's own admission plus 100 bytes. A chunk of 512 bytes needs 6 ×
    // 512 = 3,072, so the request is let in and its first charge is refused. The hook reserve is
    // set to 0 because it would otherwise be kept from this review request.
    OwnerHandle tight = open(R"({"max_read_bytes_per_step":512,"reserved_hook_accounted_bytes":0,"max_retained_bytes":)" +
                             std::to_string(total + kRequestAdmissionBytes + 100) + "}");
    const Value refused = serve(*tight, request_of("tail", tail), context_of());
    EXPECT_EQ(refused.find("status")->as_string(), "retained_limit") << compact(refused);
    EXPECT_EQ(refused.find("reason")->as_string(), "accounted storage admission exhausted");
    // The request was admitted and its tail opened the source; the first chunk was refused.
    EXPECT_EQ(refused.find("usage")->find("source_opens")->as_u64(), 1u);
    EXPECT_EQ(refused.find("usage")->find("source_bytes_read")->as_u64(), 0u);
    StateLock state = lock_snapshot_state(*tight);
    EXPECT_EQ(state->admitted_request_bytes, 0u);
}

// The tokens an owner mints, masked, so that two owners' replies compare.
Value masked(const Value& v) {
    static const std::set<std::string, std::less<>> kMinted = {
        "checkpoint", "cursor",          "owner_epoch",     "lease_id",        "snapshot_id",
        "generation", "expires_unix_ms", "reservation_id", "load_id",         "created_unix_ms",
        "absolute_deadline_unix_ms"};
    if (v.is_array()) {
        std::vector<Value> items;
        for (const Value& item : v.as_array()) items.push_back(masked(item));
        return Value::array(std::move(items));
    }
    // Arrays were handled above and objects are rebuilt below; a plain value is returned as it is.
    // In objects a minted key becomes "*" unless it is null, so two replies still differ when one
    // has a cursor and the other has none.
    if (!v.is_object()) return v;
    std::vector<value::Member> out;
    for (const value::Member& m : v.members())
        out.emplace_back(m.key(), kMinted.contains(m.key()) && !m.value().is_null() ? Value::string("*") : masked(m.value()));
    return Value::object(std::move(out));
}

// A request a caller inside the program makes of its members is answered, usage and all,
// as the same request written as a document: acquisitions that load, join and fail,
// resumes, a discovery and a release, each on two owners in the same order.
TEST_F(SnapshotServiceTest, RequestsMadeOfTheirMembersAreAnsweredAsTheirDocuments) {
    const std::string path = dir_ + "/made.jsonl";
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 4; ++i)
            out << R"({"type":"user","uuid":"u)" << i
                << R"(","sessionId":"s","timestamp":"2025-01-01T00:00:00.000Z","message":{"role":"user","content":"line )"
                << i << R"("}})" << '\n';
    }
    snapshot_budget::Limits limits;
    limits.max_read_bytes = 1'048'576;
    limits.max_source_read_bytes = 1'048'576;
    limits.max_events = 256;
    limits.max_items = 256;
    limits.max_output_bytes = 1'000'000;
    limits.max_discovery_entries = 64;
    limits.max_sources = 8;
    limits.deadline_unix_ms = 9'007'199'254'740'991;
    std::string limits_text;
    value::append_compact_json(snapshot_budget::write_scan_limits(limits), limits_text);
    // Starts with a comma and ends with a complete limits object, so that it can be followed by
    // further members in request_of.
    const std::string bounds = R"(,"deadline_unix_ms":9007199254740991,"limits":)" + limits_text;
    const Value classifier = json(R"({"id":"native","version":"1"})");
    // The discovery walks a tree of its own, which nothing the owners keep lands in.
    stdfs::create_directory(dir_ + "/tree");
    std::ofstream(dir_ + "/tree/walked.jsonl", std::ios::binary) << "{}\n";
    const Value roots = Value::array({Value::string(dir_ + "/tree")});
    const Value context = context_of();

    // The documents, served on one owner.
    OwnerHandle by_document = open();
    std::vector<Value> documents;
    // The replies are masked as they are kept, because each owner mints its own tokens and times
    // and those could not be equal.
    const auto document = [&](const Value& request) {
        documents.push_back(masked(serve(*by_document, request, context)));
    };
    // The same source is acquired twice on purpose: the first starts a load and the second joins
    // it, which the usage shows as one in-flight join. After them come a source that does not
    // exist, a missing classifier, two resumes of an unknown cursor, a discovery and a release.
    document(request_of("acquire", bounds + R"(,"path":")" + path + R"(","classifier":{"id":"native","version":"1"})"));
    document(request_of("acquire", bounds + R"(,"path":")" + path + R"(","classifier":{"id":"native","version":"1"})"));
    document(request_of("acquire", bounds + R"(,"path":")" + dir_ + R"(/none.jsonl","classifier":{"id":"x","version":"1"})"));
    document(request_of("acquire", bounds + R"(,"path":")" + path + R"(")"));
    document(request_of("resume", bounds + R"(,"cursor":"gone")"));
    document(request_of("resume", R"(,"cursor":"gone")"));
    document(request_of("discover", bounds + R"(,"roots":[")" + dir_ + R"(/tree"],"preserve_aliases":true,)"
                                              R"("follow_directory_symlinks":false)"));
    document(request_of("release", R"(,"kind":"cursor","token":"gone")"));

    // The same requests made of their members, on another.
    OwnerHandle by_members = open();
    std::vector<Value> made;
    // The name is qualified below because the fixture has a serve() of its own, which would hide
    // the overloads that take requests made of their members.
    const auto keep = [&](const ServedReply& reply) { made.push_back(masked(reply.envelope)); };
    keep(snapshot_service::serve(*by_members, AcquireRequest("r1", path, classifier, limits), context, cancel_));
    keep(snapshot_service::serve(*by_members, AcquireRequest("r1", path, classifier, limits), context, cancel_));
    keep(snapshot_service::serve(*by_members, AcquireRequest("r1", dir_ + "/none.jsonl", json(R"({"id":"x","version":"1"})"), limits),
               context, cancel_));
    // The constructor takes a classifier, so the member is emptied afterwards to match the
    // document that has none.
    AcquireRequest unnamed("r1", path, Value::null(), limits);
    unnamed.classifier.reset();
    keep(snapshot_service::serve(*by_members, unnamed, context, cancel_));
    // A resume record has no limits, so the output bound of the document is passed beside it. The
    // next call passes none, to match the resume that was written without limits.
    keep(snapshot_service::serve(*by_members, ResumeRequest("r1", "gone"), limits.max_output_bytes, context, cancel_));
    keep(snapshot_service::serve(*by_members, ResumeRequest("r1", "gone"), std::nullopt, context, cancel_));
    DiscoverMembers discover;
    discover.limits = limits;
    discover.operation = "discover";
    discover.roots = &roots;
    discover.follow_links = false;
    discover.preserve_aliases = true;
    keep(snapshot_service::serve(*by_members, "r1", DiscoverRequest(std::move(discover)), context, cancel_));
    keep(snapshot_service::serve(*by_members, "r1", ReleaseRequest(ReleaseMembers{{}, "cursor", std::nullopt, "gone"}), context, cancel_));

    // Checked with an assertion because the loop uses one index for both lists. Adding a request
    // on one side without its partner on the other stops here.
    ASSERT_EQ(made.size(), documents.size());
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(compact(made[i]), compact(documents[i])) << i;
    EXPECT_EQ(documents[0].find("data")->find("kind")->as_string(), "loading");
    EXPECT_EQ(documents[1].find("usage")->find("inflight_joins")->as_u64(), 1u);
    EXPECT_EQ(documents[3].find("reason")->as_string(), "missing classifier");
    EXPECT_EQ(documents[6].find("data")->find("entries")->as_array().size(), 1u);
    StateLock a = lock_snapshot_state(*by_document);
    StateLock b = lock_snapshot_state(*by_members);
    // Equal replies could hide different bookkeeping, so the lifetime counters and the gauges of
    // the two owners are compared as well. This works because both served the same requests in the
    // same order.
    EXPECT_EQ(compact(snapshot_budget::write_owner_counters(a->counters)),
              compact(snapshot_budget::write_owner_counters(b->counters)));
    EXPECT_EQ(compact(write_owner_gauges(*a)), compact(write_owner_gauges(*b)));
}

// A describe reads its lease in the hold that admits it; every refusal still comes where the
// dispatcher and the handler put it: the context's authority, the schema, cancellation, the
// handle's presence, the registry, the lease, then the authority over the snapshot's source.
TEST_F(SnapshotServiceTest, DescribeRefusalsKeepTheirOrder) {
    const std::string path = dir_ + "/described.jsonl";
    // The stream is a temporary, so the file is written out and closed by the end of the
    // statement, before the owner reads it.
    std::ofstream(path, std::ios::binary)
        << R"({"type":"user","uuid":"u0","sessionId":"s","timestamp":"2025-01-01T00:00:00.000Z","message":{"role":"user","content":"hi"}})"
        << '\n';
    OwnerHandle owner = open();
    const std::string limits = R"(,"deadline_unix_ms":9007199254740991,"limits":{"max_read_bytes":1048576,)"
                               R"("max_source_read_bytes":1048576,"max_events":256,"max_items":256,)"
                               R"("max_output_bytes":1000000,"max_discovery_entries":0,"max_sources":1})";
    Value reply = serve(*owner, request_of("acquire", limits + R"(,"path":")" + path + R"(","classifier":{"id":"native","version":"1"})"),
                        context_of());
    // The load may need several steps, so the reply is resumed until it is no longer incomplete.
    // The bound of 100 ends the loop if nothing progresses, and the assertion after it then fails.
    for (int step = 0; step < 100 && reply.find("status")->as_string() == "incomplete"; ++step)
        reply = serve(*owner, request_of("resume", R"(,"cursor":")" + std::string(reply.find("cursor")->as_string()) + "\""),
                      context_of());
    ASSERT_EQ(reply.find("status")->as_string(), "ok") << compact(reply);
    const std::string handle = compact(*reply.find("data")->find("description")->find("handle"));
    // The text searched for is 12 characters long, so the x lands just inside the quotes, at the
    // front of the lease id. The handle stays well formed and differs from the real one in nothing
    // else.
    const std::string stale = std::string(handle).insert(handle.find(R"("lease_id":")") + 12, "x");
    const std::string elsewhere = R"(,"authority":{"kind":"restricted_roots","effective_uid":")" + uid_text() +
                                  R"(","roots":[")" + dir_ + R"(/elsewhere"]})";
    // The directory has to exist: a root that cannot be resolved would be answered as missing, and
    // the test wants the refusal for a source outside the roots.
    stdfs::create_directory(dir_ + "/elsewhere");
    // Builds a context with one member left out and another spliced in before the closing brace.
    // `member` must be empty or start with a comma; empty just removes the member.
    const auto context_with = [&](std::string_view replaced, std::string_view member) {
        Value context = context_of();
        std::vector<value::Member> members;
        for (const value::Member& m : context.members())
            if (m.key() != replaced) members.emplace_back(std::string(m.key()), m.value());
        std::string text = compact(Value::object(std::move(members)));
        text.insert(text.size() - 1, member);
        return json(text);
    };
    struct Case {
        std::string request_extra;
        Value context;
        bool cancelled;
        std::string_view status;
        std::string_view reason;
    };
    // The first seven rows have one fault at most, the last three have two, and the reason shows
    // which check ran first. A missing authority comes before cancellation, an unregistered
    // generation before a missing handle, and an unknown lease before a source outside the roots.
    const std::vector<Case> cases = {
        {",\"handle\":" + handle, context_of(), false, "ok", ""},
        {",\"handle\":" + handle, context_with("authority", ""), false, "invalid_request", "missing authority"},
        {"", context_of(), true, "cancelled", "request cancelled"},
        {"", context_of(), false, "invalid_request", "missing handle"},
        {",\"handle\":" + handle, context_with("registry_generation", R"(,"registry_generation":"never")"), false,
         "invalid_request", "tool registry generation is not registered with this owner"},
        {",\"handle\":" + stale, context_of(), false, "stale_handle", "lease does not belong to this claimant or generation"},
        {",\"handle\":" + handle, context_with("authority", elsewhere), false, "permission_denied",
         "source is outside authorized roots"},
        // Two faults at once: the earlier step's refusal is the one answered.
        {"", context_with("authority", ""), true, "invalid_request", "missing authority"},
        {"", context_with("registry_generation", R"(,"registry_generation":"never")"), false, "invalid_request",
         "tool registry generation is not registered with this owner"},
        {",\"handle\":" + stale, context_with("authority", elsewhere), false, "stale_handle",
         "lease does not belong to this claimant or generation"},
    };
    for (const Case& c : cases) {
        const status::CancellationToken cancel = std::make_shared<std::atomic<std::uint8_t>>(c.cancelled ? 1 : 0);
        const Value described = serve_snapshot_request(*owner, request_of("describe", c.request_extra), c.context, cancel);
        EXPECT_EQ(described.find("status")->as_string(), c.status) << compact(described);
        if (c.status == "ok") EXPECT_EQ(compact(*described.find("data")->find("description")->find("handle")), handle);
        else EXPECT_EQ(described.find("reason")->as_string(), c.reason) << compact(described);
    }
}

TEST_F(SnapshotServiceTest, RepliesMatchTheEmbeddedReplySchema) {
    auto validator = jsonschema::Validator::compile(json(snapshot_protocol::embedded_schema_text(snapshot_protocol::EmbeddedSchema::reply)));
    ASSERT_TRUE(validator.ok());
    OwnerHandle owner = open();
    // The hook reserve takes up the whole cap, so ordinary work on this owner is refused storage.
    // That adds the reply that is written when a request is not admitted.
    OwnerHandle refusing = open(R"({"reserved_hook_accounted_bytes":1073741824})");
    const std::vector<Value> replies = {
        serve(*owner, request_of("stats"), context_of()),
        serve(*owner, request_of("tail"), context_of()),
        serve(*owner, json(R"({"operation":"x"})"), context_of()),
        serve(*owner, request_of("stats", R"(,"limits":{"max_output_bytes":1})"), context_of()),
        serve(*refusing, request_of("stats"), context_of()),
    };
    // The replies cover success, an incomplete request, an unknown operation, a page bound and a
    // refused admission, so failures are held to the schema as strictly as answers are.
    for (const Value& reply : replies) EXPECT_TRUE(validator.value().accepts(reply)) << compact(reply);
    const Value incomplete = written(result_envelope(Value::string("i"), json(R"({"kind":"stats","counters":{},"gauges":{}})"),
                                                     {{}, std::nullopt, std::string("r")}, snapshot_budget::OwnerCounters{}));
    EXPECT_FALSE(validator.value().accepts(incomplete));  // stats data must carry its members
}

TEST_F(SnapshotServiceTest, StatsNeedsNoRegisteredGenerationButAuthority) {
    OwnerHandle owner = open();
    // The context is a copy and is changed in place, so the generation is the one difference
    // between it and the context of the other tests.
    Value context = context_of();
    *context.find_mut("registry_generation") = Value::string("never-registered");
    EXPECT_EQ(serve(*owner, request_of("stats"), context).find("status")->as_string(), "ok");
    // Every other operation is scoped to a registered registry first.
    const Value refused = serve(*owner, request_of("tail"), context);
    EXPECT_EQ(refused.find("status")->as_string(), "invalid_request");
    EXPECT_EQ(refused.find("reason")->as_string(), "tool registry generation is not registered with this owner");

    Value anonymous = context_of();
    anonymous = json(compact(anonymous));
    std::vector<value::Member> members;
    // Copies every member but the authority into a new object, which leaves a context that is
    // otherwise complete.
    for (const value::Member& m : anonymous.members())
        if (m.key() != "authority") members.emplace_back(m.key(), m.value());
    const Value reply = serve(*owner, request_of("stats"), Value::object(std::move(members)));
    EXPECT_EQ(reply.find("reason")->as_string(), "missing authority");
}

TEST_F(SnapshotServiceTest, DispatchRefusals) {
    OwnerHandle owner = open();
    struct Case {
        std::string request;
        std::string status;
        std::string reason;
        std::string id = "r1";
    };
    // The first request has no id either, and its reply carries "invalid" in that place, so a
    // reply has an id in any case. The others show that the schema's name must be present and of
    // the expected version, and that an operation must be named.
    const std::vector<Case> cases = {
        {R"({"schema":"tc-transcript.snapshot/1","operation":"frobnicate"})", "invalid_request", "unsupported operation",
         "invalid"},
        {R"({"schema":"tc-transcript.snapshot/2","id":"r1","operation":"stats"})", "invalid_request",
         "unsupported snapshot schema"},
        {R"({"id":"r1","operation":"stats"})", "invalid_request", "missing string schema"},
        {R"({"schema":"tc-transcript.snapshot/1","id":"r1"})", "invalid_request", "missing string operation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Value reply = serve(*owner, json(c.request), context_of());
        EXPECT_EQ(keys_of(reply), kEnvelopeKeys);
        EXPECT_EQ(reply.find("id")->as_string(), c.id);
        EXPECT_EQ(reply.find("status")->as_string(), c.status);
        EXPECT_EQ(reply.find("reason")->as_string(), c.reason);
        EXPECT_TRUE(reply.find("data")->is_null());
        // A request refused before any handler runs still counts as one failed request, and its
        // reply is measured like any other.
        EXPECT_EQ(reply.find("usage")->find("requests_failed")->as_u64(), 1u);
        EXPECT_EQ(reply.find("usage")->find("output_bytes")->as_u64(), compact(reply).size());
    }
}

// A caller inside the program takes the answer as its records; they are the members of the
// envelope written beside them, whether the answer is data or a failure.
TEST_F(SnapshotServiceTest, ServedRepliesKeepTheirRecordsBesideTheEnvelope) {
    stdfs::create_directory(dir_ + "/tree");
    const Value roots = Value::array({Value::string(dir_ + "/tree")});
    snapshot_budget::Limits limits;
    limits.max_read_bytes = limits.max_source_read_bytes = limits.max_output_bytes = 1'000'000;
    limits.max_events = limits.max_items = limits.max_discovery_entries = limits.max_sources = 64;
    limits.deadline_unix_ms = 9'007'199'254'740'991;
    struct Case {
        std::string config;
        snapshot_budget::Limits limits;
        std::string status;
    };
    // The limits are alike but for an output bound of 10 bytes, too few for a discovery's data.
    // The three cases give an answer, a failure after the work was done, and a refusal before it
    // began.
    snapshot_budget::Limits narrow = limits;
    narrow.max_output_bytes = 10;
    const std::vector<Case> cases = {
        {"{}", limits, "ok"},
        {"{}", narrow, "output_limit"},
        {R"({"reserved_hook_accounted_bytes":1073741824})", limits, "retained_limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        OwnerHandle owner = open(c.config);
        DiscoverMembers discover;
        discover.limits = c.limits;
        discover.operation = "discover";
        discover.roots = &roots;
        const ServedReply served =
            snapshot_service::serve(*owner, "r1", DiscoverRequest(std::move(discover)), context_of(), cancel_);
        const Value& envelope = served.envelope;
        EXPECT_EQ(keys_of(envelope), kEnvelopeKeys);
        EXPECT_EQ(served.status, c.status);
        EXPECT_EQ(envelope.find("status")->as_string(), served.status);
        // On failure the record side has no data and must encode to the same null that the
        // envelope shows.
        EXPECT_EQ(compact(*envelope.find("data")), compact(served.data.encode()));
        EXPECT_EQ(served.data.get<DiscoveredData>() != nullptr, c.status == "ok");
        EXPECT_EQ(envelope.find("cursor")->is_null(), !served.cursor);
        const Value* reason = envelope.find("reason");
        // A missing reason is null in the envelope and an empty optional in the record. Both are
        // mapped to the word "none", so one comparison covers the two cases.
        EXPECT_EQ(reason->is_null() ? std::string("none") : std::string(reason->as_string()),
                  served.reason.value_or("none"));
        EXPECT_EQ(compact(*envelope.find("usage")), compact(snapshot_budget::write_owner_counters(served.usage)));
    }
}

TEST_F(SnapshotServiceTest, CancelledRequestCountsAsCancelled) {
    OwnerHandle owner = open();
    // The flag is raised before the request starts, so the request ends at its first look at it. A
    // cancellation has a counter of its own and must not be added to the failures as well.
    cancel_->store(1);
    const Value reply = serve(*owner, request_of("stats"), context_of());
    EXPECT_EQ(reply.find("status")->as_string(), "cancelled");
    EXPECT_EQ(reply.find("reason")->as_string(), "request cancelled");
    EXPECT_EQ(reply.find("usage")->find("requests_cancelled")->as_u64(), 1u);
    EXPECT_EQ(reply.find("usage")->find("requests_failed")->as_u64(), 0u);
}

TEST_F(SnapshotServiceTest, DataBoundFollowsTheRequestedOutputBytes) {
    std::uint64_t length = 0;
    {
        OwnerHandle probe = open();
        const Value reply = serve(*probe, request_of("stats"), context_of());
        // Just the data is measured, because the bound applies to it and not to the envelope
        // around it. The boundary below would otherwise be too high by the size of the other
        // members.
        length = compact(*reply.find("data")).size();
    }
    // Opens a new owner for each call. The data contains counters that change with each request
    // served, so on a shared owner its length might drift away from the one that was measured.
    const auto limited = [&](std::uint64_t bound) {
        OwnerHandle owner = open();
        return serve(*owner, request_of("stats", R"(,"limits":{"max_output_bytes":)" + std::to_string(bound) + "}"),
                     context_of());
    };
    EXPECT_EQ(limited(length).find("status")->as_string(), "ok");
    const Value over = limited(length - 1);
    EXPECT_EQ(over.find("status")->as_string(), "output_limit");
    EXPECT_EQ(over.find("reason")->as_string(), "encoded reply exceeds page bound");
    // The owner's own projection limit bounds the data even when the request asks for none.
    OwnerHandle small = open(R"({"max_projection_bytes":10})");
    EXPECT_EQ(serve(*small, request_of("stats"), context_of()).find("status")->as_string(), "output_limit");
}

TEST_F(SnapshotServiceTest, RefusedAdmissionRepliesAtOnceButReleaseIsServed) {
    // Review work may use nothing: the whole cap is the hook reserve.
    OwnerHandle owner = open(R"({"reserved_hook_accounted_bytes":1073741824})");
    const Value refused = serve(*owner, request_of("stats"), context_of("review"));
    EXPECT_EQ(refused.find("status")->as_string(), "retained_limit");
    EXPECT_EQ(refused.find("reason")->as_string(), "accounted storage admission exhausted");
    // A request that was not admitted did no work, so its usage has the one failure and zeros
    // everywhere else.
    snapshot_budget::OwnerCounters expected;
    expected.requests_failed = 1;
    EXPECT_EQ(compact(*refused.find("usage")), compact(snapshot_budget::write_owner_counters(expected)));

    // A release is not turned away for want of storage. Otherwise a caller could not give anything
    // back once the owner was full, which is when it matters. This one still fails, for another
    // reason, since nothing is held under its token.
    const Value release = serve(*owner, request_of("release", R"(,"kind":"lease","token":"t")"), context_of("review"));
    EXPECT_NE(release.find("status")->as_string(), "retained_limit");

    // A foreground hook may use the reserve; it sees the refusal counted.
    const Value stats = serve(*owner, request_of("stats"), context_of("hook"));
    ASSERT_EQ(stats.find("status")->as_string(), "ok");
    // The two failures are the refused stats and the release. Both were added to the lifetime
    // counters, though the first was never admitted.
    EXPECT_EQ(stats.find("data")->find("counters")->find("requests_failed")->as_u64(), 2u);
    const Value background = serve(*owner, request_of("stats"), context_of("hook", R"(,"work_class":"background")"));
    EXPECT_EQ(background.find("status")->as_string(), "retained_limit");
}

TEST_F(SnapshotServiceTest, LifetimeCountersAreTheSumOfReplyUsages) {
    OwnerHandle owner = open();
    snapshot_budget::OwnerCounters sum;
    // The list mixes successes with failures at different stages: a tail without its members, an
    // unknown operation, and a request without a schema. Each must add to the lifetime counters
    // exactly what its reply says.
    const std::vector<Value> requests = {request_of("stats"), request_of("tail"), request_of("nothing"),
                                         request_of("stats"), json(R"({"id":"x"})")};
    for (int round = 0; round < 3; ++round) {
        for (const Value& request : requests) {
            const Value reply = serve(*owner, request, context_of());
            snapshot_budget::OwnerCounters usage;
            for (const auto& [name, member] : snapshot_budget::kOwnerCounterFields)
                usage.*member = reply.find("usage")->find(name)->as_u64();
            sum.add(usage);
        }
    }
    StateLock state = lock_snapshot_state(*owner);
    EXPECT_EQ(state->counters, sum);
    EXPECT_EQ(state->admitted_request_bytes, 0u);
}

TEST_F(SnapshotServiceTest, PoisonedStateLockRaisesTheInvariantInsteadOfAborting) {
    OwnerHandle owner = open();
    try {
        StateLock state = lock_snapshot_state(*owner);
        // The exception leaves the block while the lock is held, and unwinding marks the lock as
        // poisoned, since the state may have been left half changed.
        throw std::runtime_error("fault while holding the state");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(owner->state.poisoned());
    try {
        (void)serve(*owner, request_of("stats"), context_of());
        // Reached just if the request was served. Touching a poisoned state has to end in an
        // exception that the caller can catch, neither a normal reply nor an abort.
        ADD_FAILURE() << "a poisoned state lock must raise";
    } catch (const support::InvariantViolation& fault) {
        EXPECT_STREQ(fault.what(), "snapshot state");
    }
}

// ---- Admission ----

TEST_F(SnapshotServiceTest, AdmissionLimitsByClass) {
    OwnerHandle owner = open(R"({"max_retained_bytes":100000000,"reserved_hook_accounted_bytes":40000000})");
    std::uint64_t base = 0;
    {
        StateLock state = lock_snapshot_state(*owner);
        base = owner_gauges(*state).retained_total_accounted_bytes;
    }
    // The owner already retains `base` bytes, which count against both limits. Review work may go
    // up to 100,000,000 - 40,000,000 = 60,000,000 in total, a foreground hook up to the full cap.
    const std::uint64_t review_room = 60'000'000 - base;
    const std::uint64_t hook_room = 100'000'000 - base;
    // The lock is held for all the calls, because the check works on the locked state. It reserves
    // nothing: amounts that would fill the cap are accepted several times in a row.
    StateLock state = lock_snapshot_state(*owner);
    EXPECT_TRUE(admit_storage_bytes(*owner, *state, context_of("review"), 0).ok());
    EXPECT_TRUE(admit_storage_bytes(*owner, *state, context_of("review"), review_room).ok());
    EXPECT_FALSE(admit_storage_bytes(*owner, *state, context_of("review"), review_room + 1).ok());
    EXPECT_FALSE(admit_storage_bytes(*owner, *state, context_of("hook", R"(,"work_class":"background")"),
                                     review_room + 1)
                     .ok());
    EXPECT_TRUE(admit_storage_bytes(*owner, *state, context_of("hook"), hook_room).ok());
    EXPECT_TRUE(admit_storage_bytes(*owner, *state, context_of("hook", R"(,"work_class":"foreground")"), hook_room).ok());
    // Adding the largest 64-bit number to what is already held would wrap round to a small sum and
    // pass. The refusal shows that the addition saturates.
    auto saturated = admit_storage_bytes(*owner, *state, context_of("hook"), ~std::uint64_t{0});
    ASSERT_FALSE(saturated.ok());
    EXPECT_EQ(saturated.error().message, "accounted storage admission exhausted");
    EXPECT_EQ(saturated.error().kind, ErrorKind::retained_limit);
    auto unreadable = admit_storage_bytes(*owner, *state, json("{}"), 0);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message, "missing string admission");
}

TEST_F(SnapshotServiceTest, AdmittedTotalsEqualTheLiveGuardsAtEveryStep) {
    OwnerHandle owner = open(R"({"max_retained_bytes":50000000,"reserved_hook_accounted_bytes":10000000})");
    OwnerHandle other = open();
    // The seed is fixed, so a failing run can be repeated step by step.
    std::mt19937_64 random(7);
    // Each guard sits behind a pointer, so its address stays the same while entries are added to
    // or erased from the vector.
    std::vector<std::unique_ptr<AdmittedBytes>> live;
    const auto held_sum = [&] {
        std::uint64_t sum = 0;
        for (const auto& guard : live) sum += guard->bytes();
        return sum;
    };
    // Run after every step. The owner's in-flight figure must equal what the live guards say they
    // hold, the total must be the sum of its parts, and the cap must hold whatever the sequence
    // was.
    const auto check = [&] {
        StateLock state = lock_snapshot_state(*owner);
        EXPECT_EQ(state->admitted_request_bytes, held_sum());
        const snapshot_budget::Gauges g = owner_gauges(*state);
        EXPECT_EQ(g.retained_total_accounted_bytes, g.retained_entry_capacity_bytes + g.retained_index_capacity_bytes +
                                                        g.retained_projection_bytes + g.pending_input_capacity_bytes);
        EXPECT_LE(g.retained_total_accounted_bytes, owner->settings.max_retained_bytes);
    };
    for (int step = 0; step < 400; ++step) {
        // Amounts go up to just under 4,000,000 bytes against a cap of 50,000,000, so the cap is
        // reached with a dozen or so guards and the run meets both admissions and refusals.
        const std::uint64_t n = random() % 4'000'000;
        const Value context = context_of(random() % 3 == 0 ? "hook" : "review");
        // One step admits a new guard, enlarges an existing one or releases one. The last two do
        // nothing while no guard is live.
        switch (random() % 3) {
            case 0: {
                auto admitted = admit_accounted_bytes(*owner, context, n);
                if (admitted.ok()) live.push_back(std::make_unique<AdmittedBytes>(std::move(admitted).value()));
                else EXPECT_EQ(admitted.error().kind, ErrorKind::retained_limit);
                break;
            }
            case 1:
                if (!live.empty()) {
                    const std::size_t at = random() % live.size();
                    const std::uint64_t before = live[at]->bytes();
                    // A refused charge must leave the guard as it was. If it kept part of the
                    // amount, the guard would later give back bytes that were never counted.
                    auto charged = charge_reservation_bytes(*owner, *live[at], context, n);
                    EXPECT_EQ(live[at]->bytes(), charged.ok() ? before + n : before);
                }
                break;
            default:
                if (!live.empty()) {
                    const std::size_t at = random() % live.size();
                    live[at]->release();
                    live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
                }
                break;
        }
        check();
    }
    if (!live.empty()) {
        // A guard belongs to the owner that admitted it. Charging it elsewhere would raise the
        // count of one owner and later lower that of the other.
        auto foreign = charge_reservation_bytes(*other, *live.front(), context_of(), 1);
        ASSERT_FALSE(foreign.ok());
        EXPECT_EQ(foreign.error().message, "projection reservation belongs to another owner");
    }
    while (!live.empty()) {
        live.back()->release();
        live.pop_back();
    }
    check();
    StateLock state = lock_snapshot_state(*owner);
    EXPECT_EQ(state->admitted_request_bytes, 0u);
}


TEST_F(SnapshotServiceTest, AdmittedBytesMoveIntoRetainedFacts) {
    OwnerHandle owner = open();
    const Value context = context_of();
    const auto facts_total = [&] {
        StateLock state = lock_snapshot_state(*owner);
        return state->ledger.total(ledger::RetainClass::Facts);
    };
    const auto in_flight = [&] {
        StateLock state = lock_snapshot_state(*owner);
        return state->admitted_request_bytes;
    };
    // The bytes start as in-flight admission. Retaining facts then moves them into the ledger, so
    // they are counted in one place at a time and not twice.
    auto admitted = admit_accounted_bytes(*owner, context, 1000);
    ASSERT_TRUE(admitted.ok());
    AdmittedBytes guard = std::move(admitted).value();
    auto facts = std::make_shared<snapshot_records::PreparedFacts>();
    facts->accounted = 600;
    // Under the state lock, as the prepared sources keep what the cache could not take.
    const auto retain_private = [&](SnapshotOwner& into, std::shared_ptr<const snapshot_records::PreparedFacts> kept) {
        StateLock state = lock_snapshot_state(into);
        return retain_owner_entry_bytes(into, *state, &guard, context, std::move(kept));
    };

    // The facts weigh 600, so the guard falls from 1,000 to 400 and the ledger rises from 0 to
    // 600; the sum stays 1,000.
    auto first = retain_private(*owner, facts);
    ASSERT_TRUE(first.ok());
    RetainedFacts one = std::move(first).value();
    EXPECT_EQ(guard.bytes(), 400u);
    EXPECT_EQ(in_flight(), 400u);
    EXPECT_EQ(facts_total(), 600u);

    // Already retained: nothing more is taken from the guard.
    auto second = retain_private(*owner, facts);
    ASSERT_TRUE(second.ok());
    RetainedFacts two = std::move(second).value();
    EXPECT_EQ(guard.bytes(), 400u);
    EXPECT_EQ(facts_total(), 600u);

    // Larger facts than the guard holds: the guard gives all it has.
    auto big = std::make_shared<snapshot_records::PreparedFacts>();
    big->accounted = 5000;
    auto third = retain_private(*owner, big);
    ASSERT_TRUE(third.ok());
    RetainedFacts three = std::move(third).value();
    EXPECT_EQ(guard.bytes(), 0u);
    // 600 + 5,000 = 5,600. The guard had just 400 left to give, but the ledger records the full
    // weight of the facts, so the total does not depend on how well the guard was sized.
    EXPECT_EQ(facts_total(), 5600u);

    // The guard was admitted by the first owner, so the second may not draw on it, even though the
    // facts themselves could be shared.
    OwnerHandle other = open();
    auto foreign = retain_private(*other, facts);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().message, "projection reservation belongs to another owner");

    // The entry is counted once and has two holders. The first release leaves it in place, and its
    // 600 bytes go with the second.
    one.release();
    EXPECT_EQ(facts_total(), 5600u);  // the second holder keeps the entry
    two.release();
    three.release();
    EXPECT_EQ(facts_total(), 0u);
    guard.release();
    EXPECT_EQ(in_flight(), 0u);
    // This way of retaining takes no guard, so the ledger rises while the in-flight figure stays
    // at zero. The entry is new again, since the last holder let go of it above.
    const auto retain_cached = [&] {
        StateLock state = lock_snapshot_state(*owner);
        return retain_facts_entry(*owner, *state, facts);
    };
    RetainedFacts cached = retain_cached();
    EXPECT_EQ(facts_total(), 600u);
    EXPECT_EQ(in_flight(), 0u);
    cached.release();
    EXPECT_EQ(facts_total(), 0u);
}

TEST_F(SnapshotServiceTest, PreparationChargesCountOnceTheSlotHoldsThem) {
    OwnerHandle owner = open();
    ledger::PendingLoadAccounting preparation;
    // A preparation that no slot holds yet records its charge just in its own measure, so the
    // owner's pending total stays at zero.
    ASSERT_TRUE(charge_scope_bytes(*owner, preparation, context_of(), 10).ok());
    EXPECT_EQ(preparation.measured_bytes.load(), 10u);
    {
        StateLock state = lock_snapshot_state(*owner);
        EXPECT_EQ(state->sources.pending_load_bytes, 0u);
        // Setting the flag and adding the measured bytes happen under one hold of the lock. If
        // they were separate, a charge in between would be counted twice or not at all.
        preparation.counted = true;
        state->sources.pending_load_bytes += preparation.measured_bytes.load();
    }
    ASSERT_TRUE(charge_scope_bytes(*owner, preparation, context_of(), 5).ok());
    StateLock state = lock_snapshot_state(*owner);
    // The later charge of 5 went to both places, so each shows 10 + 5 = 15: the first 10 came in
    // through the hand-over and are not charged again.
    EXPECT_EQ(state->sources.pending_load_bytes, 15u);
    EXPECT_EQ(preparation.measured_bytes.load(), 15u);
    // The test added this amount by hand and no slot will take it back, so it is removed before
    // the owner closes.
    state->sources.pending_load_bytes = 0;
}


TEST_F(SnapshotServiceTest, ConcurrentRequestsMeetOnlyAtTheStateLock) {
    OwnerHandle owner = open();
    constexpr int kThreads = 8;
    constexpr int kRequests = 150;
    // Each thread adds to its own element, so the sums need no lock. The vector has its full size
    // before the threads start, so no element moves while it is in use.
    std::vector<snapshot_budget::OwnerCounters> sums(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread's number is captured by value, because the loop variable changes while
        // earlier threads are still running.
        threads.emplace_back([&, t] {
            const Value context = context_of(t % 2 ? "hook" : "review");
            const Value requests[] = {request_of("stats"), request_of("tail"), request_of("release")};
            for (int i = 0; i < kRequests; ++i) {
                const Value reply = serve_snapshot_request(*owner, requests[i % 3], context, cancel_);
                for (const auto& [name, member] : snapshot_budget::kOwnerCounterFields)
                    sums[t].*member += reply.find("usage")->find(name)->as_u64();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    snapshot_budget::OwnerCounters total;
    for (const snapshot_budget::OwnerCounters& sum : sums) total.add(sum);
    StateLock state = lock_snapshot_state(*owner);
    // If no update was lost, the owner's counters equal the sum over all replies, whatever order
    // the threads ran in.
    EXPECT_EQ(state->counters, total);
    // Of 8 × 150 = 1,200 requests a third are stats, which succeed. The tails and releases lack
    // their members and fail, which makes 800.
    EXPECT_EQ(state->counters.requests_failed, kThreads * kRequests * 2 / 3);
    EXPECT_EQ(state->admitted_request_bytes, 0u);
}


TEST_F(SnapshotServiceTest, ContinuationAllowanceBoundsTheDataAndAFailedRequestDropsItsCursor) {
    OwnerHandle owner = open();
    // Puts a reservation straight into the table, so the test can choose its token, claimant and
    // output allowance without loading a source.
    const auto add_reservation = [&](const std::string& token, std::string_view claimant, std::uint64_t allowance) {
        ReservationEntry entry;
        entry.claimant = std::string(claimant);
        entry.limits.max_output_bytes = allowance;
        StateLock state = lock_snapshot_state(*owner);
        ledger::insert_reservation(state->reservations, token, std::move(entry));
    };
    const auto held = [&](const std::string& token) {
        StateLock state = lock_snapshot_state(*owner);
        return state->reservations.contains(token);
    };
    add_reservation("tok-a", "c1", 10);
    add_reservation("tok-b", "c1", 1'000'000);
    add_reservation("tok-c", "other", 10);
    // The recorded allowance bounds the data of a request that names the continuation.
    const Value small = serve(*owner, request_of("stats", R"(,"cursor":"tok-a")"), context_of());
    EXPECT_EQ(small.find("status")->as_string(), "output_limit");
    EXPECT_FALSE(held("tok-a"));  // the failed request's continuation is dropped
    // The same request with an allowance of 1,000,000 succeeds, and a success leaves the
    // continuation in place.
    EXPECT_EQ(serve(*owner, request_of("stats", R"(,"cursor":"tok-b")"), context_of()).find("status")->as_string(),
              "ok");
    EXPECT_TRUE(held("tok-b"));
    // Another claimant's continuation is left alone.
    EXPECT_EQ(serve(*owner, request_of("stats", R"(,"cursor":"tok-c")"), context_of()).find("status")->as_string(),
              "output_limit");
    // The allowance of this reservation bounded the data although it belongs to another claimant,
    // but the failure did not remove it. Dropping it would let one caller end another's work by
    // naming its token.
    EXPECT_TRUE(held("tok-c"));
    // Calls the removal directly, without a failing request around it, for a token that belongs to
    // the context's own claimant.
    drop_request_cursor(*owner, json(R"({"cursor":"tok-b"})"), context_of());
    EXPECT_FALSE(held("tok-b"));
}

}  // namespace
}  // namespace snapshot_service_test
