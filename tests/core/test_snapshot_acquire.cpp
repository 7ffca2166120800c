// Registries of classifiers, policies and tool registries; retain; the classification run;
// acquire with its preparation steps.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/snapshot_service/registries.hpp"
#include "core/support/hash.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/size_estimate.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core;
using service_error::SnapshotErrorKind;
using test::json;

// ---- Registry keys and version registries ----

TEST(SnapshotRegistries, KeysAreCompactJsonPairs) {
    EXPECT_EQ(snapshot_service::registry_key("a", "1"), R"(["a","1"])");
    EXPECT_EQ(snapshot_service::registry_key("q\"\\\n", "é"), "[\"q\\\"\\\\\\n\",\"é\"]");
    // Joined with a comma these two would be the same text.
    EXPECT_NE(snapshot_service::registry_key("a,b", "c"), snapshot_service::registry_key("a", "b,c"));
}

struct Probe {
    int n = 0;
};

TEST(SnapshotRegistries, ClassifierRegistrationRules) {
    auto classifiers = snapshot_service::make_classifier_registry<Probe>();
    auto ok = [&](std::string_view id, std::string_view version) {
        return snapshot_service::register_classifier_version(classifiers, id, version, std::make_shared<Probe>());
    };
    ASSERT_TRUE(ok("a", "1"));
    auto again = ok("a", "1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "classifier version is already registered");
    EXPECT_EQ(again.error().kind, SnapshotErrorKind::invalid_request);
    EXPECT_TRUE(ok("a", "2"));
    for (const char* version : {"1", "2"}) {
        auto native = ok("native", version);
        ASSERT_FALSE(native);
        EXPECT_EQ(native.error().message, "native classifier is reserved");
    }
    EXPECT_TRUE(ok("Native", "1"));
    EXPECT_NE(classifiers.find(snapshot_service::registry_key("a", "2")), nullptr);
    EXPECT_EQ(classifiers.find(snapshot_service::registry_key("native", "1")), nullptr);
    EXPECT_EQ(classifiers.size(), 3u);
}

TEST(SnapshotRegistries, PoliciesLiveBesideClassifiersAndMayUseNative) {
    auto classifiers = snapshot_service::make_classifier_registry<Probe>();
    auto policies = snapshot_service::make_policy_registry<Probe>();
    ASSERT_TRUE(snapshot_service::register_classifier_version(classifiers, "a", "1", std::make_shared<Probe>()));
    ASSERT_TRUE(snapshot_service::register_policy_version(policies, "a", "1", std::make_shared<Probe>()));
    ASSERT_TRUE(snapshot_service::register_policy_version(policies, "native", "1", std::make_shared<Probe>()));
    auto again = snapshot_service::register_policy_version(policies, "a", "1", std::make_shared<Probe>());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "policy version is already registered");
}

TEST(SnapshotRegistries, ConcurrentRegistrationOfOneKeyHasOneWinner) {
    auto classifiers = snapshot_service::make_classifier_registry<Probe>();
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (snapshot_service::register_classifier_version(classifiers, "k", "v", std::make_shared<Probe>())) ++wins;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
}

TEST(SnapshotRegistries, ToolRegistryGenerationAndFootprint) {
    auto defs = toolcall::read_tool_registry_definitions(json(R"([{"name":"x","behaves_like":"Read","span_edit":null}])"));
    ASSERT_TRUE(defs);
    const toolcall::ToolRegistry registry(*defs);
    const std::string generation = toolcall::tool_registry_digest(registry);
    EXPECT_EQ(generation, support::sha256_hex(registry.canonical_json()));
    EXPECT_EQ(generation.size(), 64u);
    EXPECT_EQ(toolcall::tool_registry_digest(*defs), generation);
    const auto items = toolcall::hash_table_footprint(registry);
    ASSERT_EQ(items.size(), 1u);
    // Canonical text, "x" and "Read", 3 slots of 120, and the record.
    EXPECT_EQ(items[0].second, registry.canonical_json().size() + 1 + 4 + 3 * 120 + 88);
    const toolcall::ToolRegistry empty(toolcall::ToolDefinitions{});
    EXPECT_EQ(toolcall::hash_table_footprint(empty)[0].second, 2 + 88u);

    const snapshot_service::InstalledToolRegistry installed(std::make_shared<toolcall::ToolRegistry>(*defs), generation);
    EXPECT_EQ(installed.accounted_bytes(), 32u + 16u);
    EXPECT_EQ(installed.footprint_charge(), 48u + items[0].second);
}

TEST(SnapshotRegistries, AdmissionSaturates) {
    const auto specs = json(R"([{"name":"x","behaves_like":"Read","span_edit":null}])");
    EXPECT_EQ(snapshot_service::tool_registry_admission_bytes(specs), 4 * value::estimate_value_bytes(specs) + 65'536);
}

}  // namespace
