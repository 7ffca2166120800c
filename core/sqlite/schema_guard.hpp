// The schema guard: a store database holds exactly the schema its store was built with,
// proven by an identity row with two SHA-256 fingerprints and kept so by an authorizer.
// Nothing is migrated: any other schema is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite/statement.hpp"

namespace rz::core::sqlite {

// The identity table; it precedes every store's own DDL.
extern const std::string_view kIdentityDdl;
inline constexpr std::string_view kIdentityTable = "re_zizavezozi_schema_v1";

// Domain tags of the two fingerprints: fixed for the system, since a database written by
// one build is accepted only by a build with the same tags.
inline constexpr std::string_view kDdlFingerprintTag = "re-zizavezozi/sqlite-schema-ddl/v1";
inline constexpr std::string_view kObjectFingerprintTag = "re-zizavezozi/sqlite-schema-objects/v1";
static_assert(kDdlFingerprintTag.size() == 34);
static_assert(kObjectFingerprintTag.size() == 38);

struct SchemaObject {
    std::string type;
    std::string name;
    std::string tbl_name;
    std::string sql;
    bool operator==(const SchemaObject&) const = default;
};

struct ExpectedSchema {
    std::string ddl;  // the identity DDL followed by the store's DDL
    std::vector<SchemaObject> objects;
    std::string ddl_fingerprint;
    std::string object_fingerprint;
};

StoreResult<ExpectedSchema> build_expected_schema(std::string_view store_ddl,
                                                  const std::vector<std::string>& extension_paths);
StoreStatus install_or_check_schema(const Connection& c, std::string_view identity, const ExpectedSchema& expected);
StoreStatus check_schema_identity(const Connection& c, std::string_view identity, const ExpectedSchema& expected);
void install_store_authorizer(const Connection& c);
StoreStatus load_store_extensions(const Connection& c, const std::vector<std::string>& paths);
StoreStatus check_sql_identifier(std::string_view identifier);
StoreResult<std::int64_t> read_user_version(const Connection& c);
StoreResult<std::vector<SchemaObject>> list_schema_objects(const Connection& c);
StoreStatus compare_schema_objects(const std::vector<SchemaObject>& live, const std::vector<SchemaObject>& expected);
std::string fingerprint_schema_ddl(std::string_view ddl);
std::string fingerprint_schema_objects(const std::vector<SchemaObject>& objects);

// The flags every store connection opens with.
int store_open_flags(bool readonly) noexcept;

}  // namespace rz::core::sqlite
