// Registries of classifiers, policies and tool registries; retain; the classification run;
// acquire with its preparation steps.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/ledger/ledger.hpp"
#include "core/liveness/liveness.hpp"
#include "core/snapshot_service/context.hpp"
#include "core/snapshot_service/owner.hpp"
#include "core/snapshot_service/registries.hpp"
#include "core/support/hash.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/size_estimate.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::snapshot_service;
using service_error::SnapshotErrorKind;
using test::json;
using value::Value;
namespace stdfs = std::filesystem;

// ---- Registry keys, generations and admissions ----

TEST(SnapshotRegistries, KeysAreCompactJsonPairs) {
    EXPECT_EQ(registry_key("a", "1"), R"(["a","1"])");
    EXPECT_EQ(registry_key("q\"\\\n", "é"), "[\"q\\\"\\\\\\n\",\"é\"]");
    // Joined with a comma these two would be the same text.
    EXPECT_NE(registry_key("a,b", "c"), registry_key("a", "b,c"));
    EXPECT_TRUE(is_builtin_classifier("native", "1"));
    EXPECT_FALSE(is_builtin_classifier("native", "2"));
    EXPECT_FALSE(is_builtin_classifier("Native", "1"));
}

TEST(SnapshotRegistries, ToolRegistryGenerationAndRecord) {
    auto defs = toolcall::read_tool_registry_definitions(json(R"([{"name":"x","behaves_like":"Read","span_edit":null}])"));
    ASSERT_TRUE(defs);
    auto registry = std::make_shared<const toolcall::ToolRegistry>(*defs);
    const std::string generation = toolcall::tool_registry_digest(*registry);
    EXPECT_EQ(generation, support::sha256_hex(registry->canonical_json()));
    EXPECT_EQ(generation.size(), 64u);
    EXPECT_EQ(toolcall::tool_registry_digest(*defs), generation);
    EXPECT_EQ(toolcall::tool_registry_digest(toolcall::ToolDefinitions{}), support::sha256_hex("{}"));
    const RegistryRecord record = make_registry_record(registry, generation);
    ASSERT_EQ(record.footprint.size(), 1u);
    EXPECT_EQ(record.footprint[0].first, ledger::payload_id(registry.get()));
    EXPECT_EQ(record.footprint[0].second, toolcall::hash_table_footprint(*registry));
    EXPECT_EQ(record.accounted_bytes(), 32u + 16u + 64u);
}

TEST(SnapshotRegistries, AdmissionSaturates) {
    const auto specs = json(R"([{"name":"x","behaves_like":"Read","span_edit":null}])");
    EXPECT_EQ(tool_registry_admission_bytes(specs), 4 * value::estimate_value_bytes(specs) + 65'536);
}

// ---- Against an owner ----

std::string uid_text() { return std::to_string(::geteuid()); }

const std::string kEmptyGeneration = support::sha256_hex("{}");

Value context_of(std::string_view admission = "review", std::string_view generation = "") {
    const std::string gen = generation.empty() ? kEmptyGeneration : std::string(generation);
    return json(R"({"claimant":"c1","admission":")" + std::string(admission) +
                R"(","authority":{"kind":"user","effective_uid":")" + uid_text() +
                R"("},"registry_generation":")" + gen + "\"}");
}

class AcquireOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rz-acquire-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", dir_.c_str(), 1);
        cancel_ = std::make_shared<std::atomic<std::uint8_t>>(0);
        scope_.emplace(std::make_shared<const toolcall::ToolRegistry>(toolcall::ToolDefinitions{}));
    }
    void TearDown() override {
        owner_.reset();
        scope_.reset();
        if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        std::error_code ec;
        stdfs::remove_all(dir_, ec);
    }
    SnapshotOwner& open(const std::string& config = "{}") {
        auto opened = open_snapshot_owner(json(config));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        owner_ = *opened;
        return *owner_;
    }
    owner::Gauges gauges() {
        StateLock state = lock_snapshot_state(*owner_);
        return owner_gauges(*state);
    }

    std::string dir_;
    std::optional<std::string> old_tmpdir_;
    liveness::CancellationToken cancel_;
    std::optional<toolcall::ScopedToolRegistry> scope_;
    OwnerHandle owner_;
};

TEST_F(AcquireOwnerTest, OwnerRegistersClassifiersAndPolicies) {
    SnapshotOwner& owner = open();
    struct Flags : RegisteredClassifier {
        service_error::SnapshotResult<std::vector<bool>> classify(std::span<const EventChunk>, std::uint64_t s,
                                                                  std::uint64_t e) const override {
            return std::vector<bool>(e - s, false);
        }
    };
    ASSERT_TRUE(register_classifier_version(owner, "a", "1", std::make_shared<Flags>()));
    EXPECT_EQ(register_classifier_version(owner, "a", "1", std::make_shared<Flags>()).error().message,
              "classifier version is already registered");
    EXPECT_EQ(register_classifier_version(owner, "native", "7", std::make_shared<Flags>()).error().message,
              "native classifier is reserved");
    EXPECT_NE(find_registered_classifier(owner, registry_key("a", "1")), nullptr);
    EXPECT_EQ(find_registered_classifier(owner, registry_key("a", "2")), nullptr);
    ASSERT_TRUE(register_policy_version(owner, "a", "1", nullptr));
    EXPECT_EQ(register_policy_version(owner, "a", "1", nullptr).error().message, "policy version is already registered");
}

TEST_F(AcquireOwnerTest, ToolRegistryRegistrationChargesOnce) {
    SnapshotOwner& owner = open();
    const owner::Gauges before = gauges();
    const Value specs = json(R"([{"name":"docs_write","behaves_like":"Write","span_edit":null}])");
    auto first = register_tool_registry_specs(owner, specs, context_of());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->size(), 64u);
    auto defs = toolcall::read_tool_registry_definitions(specs);
    EXPECT_EQ(*first, toolcall::tool_registry_digest(*defs));
    const owner::Gauges after = gauges();
    EXPECT_GT(after.retained_total_accounted_bytes, before.retained_total_accounted_bytes);
    {
        StateLock state = lock_snapshot_state(owner);
        EXPECT_EQ(state->admitted_request_bytes, 0u);  // the rest of the admission went back
        EXPECT_TRUE(state->registries.contains(*first));
    }
    auto second = register_tool_registry_specs(owner, specs, context_of());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(gauges(), after);
    // The registry's generation names it in contexts from now on.
    EXPECT_TRUE(check_registry_generation(owner, context_of("review", *first)));
}

TEST_F(AcquireOwnerTest, ToolRegistryFailuresLeaveNothing) {
    SnapshotOwner& owner = open();
    const owner::Gauges before = gauges();
    struct Case {
        const char* specs;
        const char* message;
    };
    for (const Case& c : {Case{R"({"name":"x"})", "tool registry definitions must be a list"},
                          Case{R"([{"behaves_like":"Edit","span_edit":null}])", "tool registry name must be a string"}}) {
        auto failed = register_tool_registry_specs(owner, json(c.specs), context_of());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, SnapshotErrorKind::invalid_request);
        EXPECT_NE(failed.error().message.find(c.message), std::string::npos) << failed.error().message;
    }
    auto no_authority = register_tool_registry_specs(owner, json("[]"), json(R"({"claimant":"c"})"));
    ASSERT_FALSE(no_authority);
    EXPECT_EQ(no_authority.error().message, "missing authority");
    EXPECT_EQ(gauges(), before);
}

TEST_F(AcquireOwnerTest, ToolRegistryAdmissionRefusedBeyondCap) {
    open();
    const std::uint64_t footprint = gauges().retained_total_accounted_bytes;
    owner_.reset();
    SnapshotOwner& owner =
        open(R"({"max_retained_bytes":)" + std::to_string(footprint + 1000) + R"(,"reserved_hook_accounted_bytes":0})");
    const owner::Gauges before = gauges();
    auto refused =
        register_tool_registry_specs(owner, json(R"([{"name":"t","behaves_like":"Read","span_edit":null}])"), context_of());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "accounted storage admission exhausted");
    EXPECT_EQ(refused.error().kind, SnapshotErrorKind::retained_limit);
    EXPECT_EQ(gauges(), before);
}

TEST_F(AcquireOwnerTest, ConcurrentRegistrationStoresOnce) {
    SnapshotOwner& owner = open();
    const Value specs = json(R"([{"name":"t","behaves_like":"Read","span_edit":null}])");
    std::vector<std::string> generations(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < generations.size(); ++i)
        threads.emplace_back([&, i] { generations[i] = *register_tool_registry_specs(owner, specs, context_of()); });
    for (auto& t : threads) t.join();
    for (const std::string& g : generations) EXPECT_EQ(g, generations[0]);
    StateLock state = lock_snapshot_state(owner);
    EXPECT_EQ(state->registries.size(), 2u);  // the default and the new one
    EXPECT_EQ(state->admitted_request_bytes, 0u);
}

}  // namespace
