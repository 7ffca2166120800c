// The prepared-facts disk cache: keys and entry headers, private directories and hostile
// layouts, storing and loading, bounds and eviction, sweeping and reuse by later owners.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/snapshot/prepared/disk_cache.hpp"
#include "core/snapshot/prepared/entry.hpp"
#include "core/snapshot/prepared/key.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/support/hash.hpp"
#include "core/value/value.hpp"
#include "tests/core/tmpdir_fixture.hpp"

namespace rz::core::snapshot_prepared {
namespace prepared_cache_test {
namespace {

namespace stdfs = std::filesystem;
using status::ErrorKind;
using snapshot_records::PreparedFacts;
using value::Value;

// Giving a file to another uid takes privilege on Linux, so the cases that chown to this one
// depend on the process being allowed to do so.
constexpr uid_t kOtherUid = 54321;
// Both config() and write_reuse_entry() feed this text to the compatibility digest. The two must
// agree, or the entry files laid out by hand would carry another prefix and never be adopted.
const std::string kEngine(64, 'e');

Value obj(std::vector<value::Member> m) { return Value::object(std::move(m)); }
// The key's native_classifier flag is true only for this shape, with both members as strings; a
// numeric version 1 is not enough.
Value native_classifier() { return obj({{"id", Value::string("native")}, {"version", Value::string("1")}}); }

// Only the inode varies with `n`, which is sufficient to give different keys. The negative mtime
// keeps the sign handling of the 128-bit times in play for each key built from it.
snapshot_prepared::SourceIdentity source(std::uint64_t n = 1) {
    snapshot_prepared::SourceIdentity s;
    s.device = 1;
    s.inode = n;
    s.start_offset = 0;
    s.size = 3;
    s.mtime_ns = -5;
    s.ctime_ns = 6;
    return s;
}

// The same `n` and classifier give an equal key each time, so tests rebuild keys freely instead of
// keeping them.
PreparedFactsKey key_of(std::uint64_t n, const Value& classifier = native_classifier()) {
    return prepared_facts_key(source(n), "g", "interactive", nullptr, classifier).value();
}

// Facts whose payload is about `text_bytes` + 60 bytes.
PreparedFacts facts_with(std::size_t text_bytes, char fill = 'x') {
    // The measuring has to come after the inputs are set, since `accounted` describes what the
    // record holds at that moment.
    PreparedFacts f;
    f.inputs = obj({{"t", Value::string(std::string(text_bytes, fill))}});
    f.accounted = snapshot_records::measure_prepared_facts(f);
    return f;
}

// Records what a store asks to charge and lets a test refuse either step. The two switches are
// separate because a payload refusal and an index refusal stop a store at different points.
struct Charges : EntryCharges {
    bool payload_ok = true;
    bool index_ok = true;
    std::uint64_t payload = 0;
    std::uint64_t index = 0;
    // The amount is added before the answer is given, so even a refused charge shows in the total.
    // A total of 0 after a store therefore means no payload bytes were asked for.
    bool charge_payload(std::uint64_t b) override {
        payload += b;
        return payload_ok;
    }
    bool admit_index_growth(std::uint64_t b) override {
        index += b;
        return index_ok;
    }
};

std::string epoch_of(char c) { return std::string(64, c); }

std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// open() applies the umask to `mode` and ignores it for a file that already exists, so fchmod sets
// the exact bits afterwards. O_TRUNC keeps the inode of an existing file. A failed ASSERT returns
// from this helper only, not from the calling test.
void write_file(const std::string& p, std::string_view bytes, mode_t mode = 0600) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}
// lstat looks at the name itself, so a link is not mistaken for its target. The mask drops the
// file type and keeps the permission bits with setuid, setgid and sticky.
mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The caches find their place through TMPDIR, which has to name dir_ for root() to point at the
// same directories. A test that changes the variable must put it back before it uses root() again.
class PreparedCacheTest : public ::testing::Test {
protected:
    void TearDown() override {
    }

    // A producer is present only in reuse mode. The limits 1000 and 100 are repeated in
    // write_reuse_entry(), and a change to one of the two places alone would make the hand-written
    // entries incompatible.
    DiskCacheConfig config(char epoch, bool reuse = false, std::uint64_t bound = kDefaultDiskBytes) const {
        DiskCacheConfig c;
        c.epoch = epoch_of(epoch);
        c.byte_bound = bound;
        c.compatibility = CompatibilityInputs{kEngine, reuse ? std::optional<std::string>("producer") : std::nullopt,
                                              1000, 100};
        c.memory_capacity = 1u << 30;
        return c;
    }
    // Returns null after recording a failure, so a caller has to check the pointer before using
    // it.
    std::unique_ptr<PreparedFactsDiskCache> open(char epoch, bool reuse = false,
                                                 std::uint64_t bound = kDefaultDiskBytes) {
        auto c = open_prepared_disk_cache(config(epoch, reuse, bound));
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
        return c.ok() ? std::move(c).value() : nullptr;
    }
    // Opening must fail here, and with the kind `incomplete`. If it succeeds, the failure is
    // recorded and the empty text returned makes the caller's own comparison fail too.
    std::string open_error(const DiskCacheConfig& c) {
        auto r = open_prepared_disk_cache(c);
        EXPECT_FALSE(r.ok());
        if (r.ok()) return "";
        EXPECT_EQ(r.error().kind, status::ErrorKind::incomplete);
        return r.error().message;
    }
    // The two modes have separate roots, so an owner in one mode does not meet directories left by
    // the other.
    std::string root(bool reuse = false) const {
        return dir_ + (reuse ? "/tc-transcript-prepared-reuse" : "/tc-transcript-prepared");
    }

    // A directory left by an owner that is gone: 0700, an unlocked owner.lock 0600 holding
    // `generation`, and the given files.
    std::string make_dead_dir(const std::string& name, bool reuse, std::uint64_t generation = 0) {
        stdfs::create_directories(root(reuse));
        ::chmod(root(reuse).c_str(), 0700);
        const std::string d = root(reuse) + "/" + name;
        ::mkdir(d.c_str(), 0700);
        std::string g;
        // The generation is stored as eight bytes, lowest first: 5 becomes 05 00 00 00 00 00 00
        // 00. A generation of 0 is not written at all and leaves the lock file empty.
        for (int i = 0; i < 8; ++i) g.push_back(static_cast<char>(generation >> (8 * i)));
        write_file(d + "/owner.lock", generation ? g : "");
        return d;
    }

    // A reuse-mode entry file written by a dead owner of this build.
    std::string write_reuse_entry(const std::string& d, const PreparedFactsKey& key, const PreparedFacts& facts,
                                  std::optional<std::uint64_t> prefix_override = std::nullopt,
                                  std::string_view engine = kEngine) {
        // These are the inputs config() uses in reuse mode, with the binding "engine" that an
        // entry needs to be shared between owners. A different value for any of them gives a
        // digest that a later cache does not look for.
        const support::Sha256Digest reuse = compatibility_digest(engine, "producer", 1000, 100, "engine").value();
        const std::string payload = snapshot_records::write_prepared_facts_payload(facts, 1u << 30).value();
        // The header takes `accounted` as the facts state it, without measuring again. That lets a
        // test plant a record whose stated size is wrong while its header and name still agree.
        const std::string header =
            encode_entry_header(make_entry_header(entry_digest(key.key_digest, reuse), facts.accounted, payload));
        const std::uint64_t size = header.size() + payload.size();
        // The override changes only the prefix in the file name; the header keeps the real digest.
        // An entry can thus look foreign by name alone.
        const std::string name = reuse_entry_name(key.hashed_key_digest,
                                                  prefix_override.value_or(compatibility_prefix(reuse)), size,
                                                  facts.accounted);
        write_file(d + "/" + name, header + payload);
        return d + "/" + name;
    }

    // tmp_ must stay declared before dir_, because members are initialised in declaration order
    // and dir_ copies its path.
    test::PrivateTmpdir tmp_{"prepared"};
    const std::string dir_ = tmp_.path();
};

// ---- Keys and digests ----

TEST(PreparedKey, DigestsTheCanonicalRecordTwice) {
    // The record is JSON with sorted members. The source is an array of decimal strings in the
    // order device, inode, start offset, size, mtime, ctime, so source(2) gives
    // "1","2","0","3","-5","6". Strings keep 64-bit and 128-bit values exact where a JSON number
    // could not.
    const PreparedFactsKey k = prepared_facts_key(source(2), "g", "hook", nullptr, native_classifier()).value();
    const std::string canonical =
        R"({"admission":"hook","authority":null,"classifier":{"id":"native","version":"1"},)"
        R"("registry_generation":"g","source":["1","2","0","3","-5","6"],"version":"prepared-facts/1"})";
    EXPECT_EQ(k.key_digest, support::sha256(canonical));
    // The second hash runs over the 32 raw bytes of the first digest, not over its hex text.
    EXPECT_EQ(k.hashed_key_digest,
              support::sha256(std::string_view(reinterpret_cast<const char*>(k.key_digest.data()), 32)));
    EXPECT_TRUE(k.native_classifier);
    // An absent authority is recorded as null.
    const Value null = Value::null();
    // A null pointer and a pointer to a null value must give one key, or the same source would be
    // stored twice.
    EXPECT_EQ(prepared_facts_key(source(2), "g", "hook", &null, native_classifier()).value(), k);
}

TEST(PreparedKey, EveryInputChangesTheDigest) {
    const Value cls = native_classifier();
    // The base key has a real authority, so that the later comparison with a null pointer is a
    // change and not a repeat.
    const Value auth = obj({{"a", Value::from_i64(1)}});
    const PreparedFactsKey base = prepared_facts_key(source(), "g", "i", &auth, cls).value();
    EXPECT_EQ(prepared_facts_key(source(), "g", "i", &auth, cls).value(), base);
    // One copy for each of the six source fields, each moved by 1 in its own copy. A field left
    // out of the record would leave its copy's digest equal to the base.
    std::vector<snapshot_prepared::SourceIdentity> changed(6, source());
    changed[0].mtime_ns += 1;
    changed[1].ctime_ns += 1;
    changed[2].device += 1;
    changed[3].inode += 1;
    changed[4].start_offset += 1;
    changed[5].size += 1;
    for (const snapshot_prepared::SourceIdentity& s : changed)
        EXPECT_NE(prepared_facts_key(s, "g", "i", &auth, cls).value().key_digest, base.key_digest);
    const Value other_auth = obj({{"a", Value::from_i64(2)}});
    EXPECT_NE(prepared_facts_key(source(), "h", "i", &auth, cls).value().key_digest, base.key_digest);
    EXPECT_NE(prepared_facts_key(source(), "g", "j", &auth, cls).value().key_digest, base.key_digest);
    EXPECT_NE(prepared_facts_key(source(), "g", "i", &other_auth, cls).value().key_digest, base.key_digest);
    EXPECT_NE(prepared_facts_key(source(), "g", "i", nullptr, cls).value().key_digest, base.key_digest);
    // Member order does not matter: the record is canonical.
    const Value reordered = obj({{"version", Value::string("1")}, {"id", Value::string("native")}});
    EXPECT_EQ(prepared_facts_key(source(), "g", "i", &auth, reordered).value(), base);
}

TEST(PreparedKey, NativeClassifierFlag) {
    struct Case {
        Value classifier;
        bool native;
    } cases[] = {
        {native_classifier(), true},
        {obj({{"id", Value::string("native")}, {"version", Value::from_i64(1)}}), false},
        {obj({{"id", Value::string("other")}, {"version", Value::string("1")}}), false},
        {obj({{"id", Value::string("native")}}), false},
        {Value::string("native"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(key_of(1, c.classifier).native_classifier, c.native);
}

TEST(PreparedKey, UncanonicalNumberFails) {
    // 2^53 is 9007199254740992, one above the largest integer the canonical form accepts. The
    // failure must come back as an error, since rounding could give two different classifiers the
    // same key.
    const Value cls = obj({{"n", Value::from_i64(std::int64_t{1} << 53)}});
    auto k = prepared_facts_key(source(), "g", "i", nullptr, cls);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().kind, status::ErrorKind::incomplete);
    EXPECT_EQ(k.error().message, "prepared facts key: integer exceeds IEEE-754 double precision: 9007199254740992");
}

TEST(PreparedKey, SixPartKeyAndDecimals) {
    snapshot_prepared::SourceIdentity s = source();
    // 86400 seconds times 1000000000 is 86400000000000 nanoseconds, the fifth field of the text
    // below. The product is formed in Int128, as the source times are.
    s.mtime_ns = -Int128(1'000'000'000) * 86400;  // a day before the epoch
    EXPECT_EQ(format_facts_key(s), "1:1:0:3:-86400000000000:6");
    EXPECT_EQ(int128_decimal(0), "0");
    // The lowest Int128 is -2^127. It is built as -(2^126) * 2 because 2^127 itself does not fit
    // the signed type. For the same reason the formatter cannot get its digits by simply negating
    // the value.
    const Int128 min = -(Int128(1) << 126) * 2;
    EXPECT_EQ(int128_decimal(min), "-170141183460469231731687303715884105728");
    // Every field at its widest, appended after what the text already holds.
    s.device = UINT64_MAX;
    s.inode = UINT64_MAX;
    s.start_offset = 0;
    s.size = UINT64_MAX;
    s.mtime_ns = min;
    // Adding 1 before negating gives 2^127 - 1, the highest Int128, without overflow.
    s.ctime_ns = -(min + 1);
    std::string out = "x";
    // The leading "x" must survive: the function appends to the text and does not replace it.
    append_facts_key(out, s);
    EXPECT_EQ(out, "x18446744073709551615:18446744073709551615:0:18446744073709551615:"
                   "-170141183460469231731687303715884105728:170141183460469231731687303715884105727");
    EXPECT_EQ(format_facts_key(s), out.substr(1));
}

TEST(PreparedKey, CompatibilityDigest) {
    // Both limits are written as decimal strings, the third argument as max_source_bytes and the
    // fourth as max_entry_bytes. An absent producer is recorded as null.
    const std::string canonical = R"({"binding":"engine","engine":"e","max_entry_bytes":"2","max_source_bytes":"1",)"
                                  R"("parser":"tc-transcript.snapshot/1","producer":null,"version":"prepared-facts/2"})";
    const support::Sha256Digest d = compatibility_digest("e", std::nullopt, 1, 2, "engine").value();
    EXPECT_EQ(d, support::sha256(canonical));
    // An empty producer is a producer, recorded as "" and not as null, so it must not share
    // entries with an absent one.
    EXPECT_NE(compatibility_digest("e", "", 1, 2, "engine").value(), d);
    // Two owner epochs as the binding give different digests, which is what keeps an owner-bound
    // entry out of a later owner's reach.
    EXPECT_NE(compatibility_digest("e", std::nullopt, 1, 2, epoch_of('a')).value(),
              compatibility_digest("e", std::nullopt, 1, 2, epoch_of('b')).value());
    std::uint64_t prefix = 0;
    // The prefix is the first eight digest bytes read lowest first. The loop begins at byte 7 so
    // that byte 0 ends in the low position: bytes 01 02 00 00 00 00 00 00 would give 0x0201.
    for (int i = 7; i >= 0; --i) prefix = prefix << 8 | d[static_cast<std::size_t>(i)];
    EXPECT_EQ(compatibility_prefix(d), prefix);
}

// ---- Entry files ----

TEST(PreparedEntry, Names) {
    // Temporary names are the number in lowercase hex without leading zeros, so 10 is "a" and 255
    // is "ff". The largest 64-bit number takes 16 digits.
    EXPECT_EQ(temporary_name(9), "9.tmp");
    EXPECT_EQ(temporary_name(10), "a.tmp");
    EXPECT_EQ(temporary_name(255), "ff.tmp");
    EXPECT_EQ(temporary_name(~std::uint64_t{0}), "ffffffffffffffff.tmp");
    EXPECT_TRUE(is_temporary_name("1a.tmp"));
    EXPECT_FALSE(is_temporary_name(".tmp"));
    EXPECT_FALSE(is_temporary_name("1A.tmp"));
    // Seventeen digits are one more than a 64-bit number can have. The names refused here are ones
    // that temporary_name cannot produce, and a sweep must not treat such files as its own.
    EXPECT_FALSE(is_temporary_name("00000000000000000.tmp"));

    const PreparedFactsKey k = key_of(1);
    const std::string per_owner = per_owner_entry_name(k.hashed_key_digest);
    // 64 hex digits of the hashed key plus a six-character suffix.
    EXPECT_EQ(per_owner.size(), 70u);
    EXPECT_TRUE(is_per_owner_entry_name(per_owner));
    const std::string reuse = reuse_entry_name(k.hashed_key_digest, 0x0102030405060708, 200, 0xabc);
    // 64 digits of the hashed key, three numbers of 16 digits each and the six-character suffix:
    // 64 + 48 + 6 = 118.
    ASSERT_EQ(reuse.size(), 118u);
    // The three numbers are the compatibility prefix, the file size and the accounted size, padded
    // with zeros and written highest digit first. 200 is c8 in hex. Carrying them in the name
    // allows an entry to be indexed without opening its file.
    EXPECT_EQ(reuse.substr(64, 48), "0102030405060708" "00000000000000c8" "0000000000000abc");
    EXPECT_EQ(parse_reuse_entry_name(reuse), (ReuseEntryName{k.hashed_key_digest, 0x0102030405060708, 200, 0xabc}));
    std::string upper = reuse;
    // Only lowercase hex parses, so one digest has one spelling and cannot appear under two names.
    upper[3] = 'A';
    EXPECT_FALSE(parse_reuse_entry_name(upper));
    EXPECT_FALSE(parse_reuse_entry_name(per_owner));
    EXPECT_FALSE(parse_reuse_entry_name(reuse.substr(0, 112) + ".factz"));
    // The terms come to 1110 - 760 = 350.
    EXPECT_EQ(entry_load_cost(10, 100), 10 + 300 + 800 - 760u);
}

TEST(PreparedEntry, HeaderChecks) {
    const PreparedFactsKey k = key_of(1);
    const support::Sha256Digest compat = compatibility_digest(kEngine, std::nullopt, 1, 2, "engine").value();
    // The entry digest ties the key to the compatibility digest, so the same key written under
    // other settings does not match.
    const support::Sha256Digest ed = entry_digest(k.key_digest, compat);
    const PreparedFacts f = facts_with(20);
    const std::string payload = snapshot_records::write_prepared_facts_payload(f, 1000).value();
    const std::string file = encode_entry_header(make_entry_header(ed, f.accounted, payload)) + payload;
    // The header has a fixed length of 88 bytes, and the payload follows without padding. The
    // capacity tests further down depend on this number.
    ASSERT_EQ(file.size(), 88 + payload.size());
    EXPECT_EQ(file.substr(0, 8), "TTPF0002");
    EXPECT_EQ(read_entry_bytes(file, file.size(), f.accounted, ed), f);

    std::string altered = file;
    // Only the last payload bit changes. The length and header stay right, which leaves the
    // payload digest to notice it.
    altered.back() ^= 1;
    EXPECT_FALSE(read_entry_bytes(altered, file.size(), f.accounted, ed));              // payload digest
    EXPECT_FALSE(read_entry_bytes(file, file.size(), f.accounted + 1, ed));             // accounted
    EXPECT_FALSE(read_entry_bytes(file, file.size(), f.accounted, k.key_digest));       // entry digest
    // The expected size stays that of the whole file here and in the next check, so one byte too
    // few and one too many are both refused. In the 87-byte check size and bytes agree, but a full
    // header does not fit.
    EXPECT_FALSE(read_entry_bytes(file.substr(0, file.size() - 1), file.size(), f.accounted, ed));
    EXPECT_FALSE(read_entry_bytes(file + "x", file.size(), f.accounted, ed));
    EXPECT_FALSE(read_entry_bytes(file.substr(0, 87), 87, f.accounted, ed));
    // Both digests consistent with another accounted value: still refused by the row.
    const std::string other = encode_entry_header(make_entry_header(ed, f.accounted + 5, payload)) + payload;
    EXPECT_FALSE(read_entry_bytes(other, other.size(), f.accounted, ed));
    // A valid header over a payload that is no record.
    const std::string junk = "{\"inputs\":";
    const std::string bad = encode_entry_header(make_entry_header(ed, 1, junk)) + junk;
    EXPECT_FALSE(read_entry_bytes(bad, bad.size(), 1, ed));
}

// ---- The temporary directory ----

TEST_F(PreparedCacheTest, PrivateTemporaryDirectoryWithoutTmpdir) {
    // TMPDIR wins and is made canonical.
    stdfs::create_symlink(dir_, dir_ + "/link");
    // The link and its target must lead to one path, or two processes naming the same directory
    // differently would report different places.
    EXPECT_EQ(private_temporary_directory((dir_ + "/link").c_str(), nullptr).value().path,
              stdfs::canonical(dir_).string());

    const std::string runtime = dir_ + "/run";
    ::mkdir(runtime.c_str(), 0700);
    ::chmod(runtime.c_str(), 0700);
    // With no TMPDIR, an absolute 0700 runtime directory is used as it is. The third argument is
    // the base under which the per-uid directory would go.
    EXPECT_EQ(private_temporary_directory(nullptr, runtime.c_str(), dir_.c_str()).value().path, runtime);

    // A runtime directory that is not private (or not absolute) is passed over for the
    // per-uid directory, which is created 0700.
    const std::string per_uid = dir_ + "/tc-transcript-" + std::to_string(::geteuid());
    // At 0755 the absolute runtime path is not private; at 0700 the mode is right but the path
    // "run" is relative. Each pass thus has one reason to fall back. An empty TMPDIR counts as
    // unset, and the second pass accepts the per-uid directory that the first one made.
    for (mode_t m : {0755, 0700}) {
        ::chmod(runtime.c_str(), m);
        const char* rt = m == 0755 ? runtime.c_str() : "run";
        auto t = private_temporary_directory("", rt, dir_.c_str());
        ASSERT_TRUE(t.ok()) << t.error().message;
        EXPECT_EQ(t->path, per_uid);
        EXPECT_EQ(mode_of(per_uid), 0700u);
    }
    ::rmdir(per_uid.c_str());
    // The target is private again, so being reached through a link is the only reason left for
    // passing it over.
    stdfs::create_symlink(runtime, dir_ + "/runlink");
    ::chmod(runtime.c_str(), 0700);
    EXPECT_EQ(private_temporary_directory(nullptr, (dir_ + "/runlink").c_str(), dir_.c_str())->path, per_uid);

    // Another user's directory of that name, or a link in its place, is refused.
    ::chown(per_uid.c_str(), kOtherUid, kOtherUid);
    // Here there is no further fallback: a per-uid directory with the wrong owner ends in an
    // error, where an unsuitable runtime directory was passed over.
    auto other = private_temporary_directory(nullptr, nullptr, dir_.c_str());
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message, "prepared facts cache namespace is not owner-private");
    ::rmdir(per_uid.c_str());
    // The link leads to a private directory of this user, so checking the target alone would
    // accept it. The refusal comes from the system call, hence the general error prefix.
    stdfs::create_symlink(runtime, per_uid);
    auto linked = private_temporary_directory(nullptr, nullptr, dir_.c_str());
    ASSERT_FALSE(linked.ok());
    EXPECT_NE(linked.error().message.find("prepared facts disk cache: "), std::string::npos);
}

TEST_F(PreparedCacheTest, TemporaryDirectoryPathLimit) {
    // The slash and PATH_MAX - 1 letters make PATH_MAX characters. PATH_MAX includes the closing
    // NUL, so this is one character too many.
    const std::string long_path = "/" + std::string(PATH_MAX - 1, 'a');
    auto r = private_temporary_directory(long_path.c_str(), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, status::ErrorKind::incomplete);
    EXPECT_NE(r.error().message.find("(os error " + std::to_string(ENAMETOOLONG) + ")"), std::string::npos);
    // One byte shorter reaches the system, which reports the path missing.
    std::string shorter;
    while (shorter.size() + 2 <= PATH_MAX - 1) shorter += "/a";
    // The pairs "/a" stop at the last even length that fits; with a PATH_MAX of 4096 that is 4094,
    // and one "b" brings it to 4095. The one- and two-letter components keep clear of the limit on
    // a single name, which would give ENAMETOOLONG again and hide the ENOENT expected here.
    shorter.resize(PATH_MAX - 1, 'b');
    auto missing = private_temporary_directory(shorter.c_str(), nullptr);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message.rfind("prepared facts disk cache: ", 0), 0u);
    EXPECT_NE(missing.error().message.find("(os error " + std::to_string(ENOENT) + ")"), std::string::npos);
}

// ---- Opening ----

TEST_F(PreparedCacheTest, OpensOwnerDirectoryUnderLock) {
    auto c = open('a');
    ASSERT_TRUE(c);
    const std::string owner = root() + "/" + epoch_of('a');
    EXPECT_EQ(c->owner_directory_path(), owner);
    EXPECT_EQ(mode_of(root()), 0700u);
    EXPECT_EQ(mode_of(root() + "/staging"), 0700u);
    EXPECT_EQ(mode_of(owner), 0700u);
    EXPECT_EQ(mode_of(owner + "/owner.lock"), 0600u);
    // Nothing named after the epoch may stay in staging once the owner directory is in place.
    EXPECT_FALSE(stdfs::exists(root() + "/staging/" + epoch_of('a') + ".lock"));
    // flock belongs to the open file description, not to the process. A second open() of the file
    // therefore competes with the cache's lock even from within the same process.
    const int fd = ::open((owner + "/owner.lock").c_str(), O_RDWR);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);  // held by the cache
    ::close(fd);
    EXPECT_EQ(c->disk_usage(), 0u);
    c.reset();
    EXPECT_FALSE(stdfs::exists(owner));  // nothing stored: nothing left behind
}

TEST_F(PreparedCacheTest, OpeningRefusesBadArguments) {
    DiskCacheConfig c = config('a');
    // The epoch becomes a directory name, so its form is checked strictly: first one character
    // short, then the full 64 with a final "g" that is no hex digit.
    c.epoch = std::string(63, 'a');
    EXPECT_EQ(open_error(c), "invalid prepared facts owner epoch");
    c.epoch = std::string(63, 'a') + "g";
    EXPECT_EQ(open_error(c), "invalid prepared facts owner epoch");
    // The header alone takes 88 bytes, so a bound of 88 leaves no room for a payload. 89 is the
    // smallest bound that opens.
    c = config('a', false, 88);
    EXPECT_EQ(open_error(c), "prepared facts disk cache capacity exhausted");
    c = config('a', false, 89);
    EXPECT_TRUE(open_prepared_disk_cache(c).ok());
    c = config('A');
    EXPECT_TRUE(open_prepared_disk_cache(c).ok());  // uppercase is accepted
    // The same epoch twice in one process: its directory exists already.
    auto first = open('b');
    EXPECT_NE(open_error(config('b')).find("prepared facts disk cache: "), std::string::npos);
}

TEST_F(PreparedCacheTest, HostileRootAndStaging) {
    stdfs::create_directory(root());
    ::chmod(root().c_str(), 0755);
    // Mode and owner are checked separately, each with the other one right, and both give the same
    // message.
    EXPECT_EQ(open_error(config('a')), "prepared facts cache namespace is not owner-private");
    ::chmod(root().c_str(), 0700);
    ::chown(root().c_str(), kOtherUid, kOtherUid);
    EXPECT_EQ(open_error(config('a')), "prepared facts cache namespace is not owner-private");
    ::chown(root().c_str(), ::geteuid(), ::getegid());
    stdfs::remove_all(root());

    // A link to a private directory is not followed.
    const std::string elsewhere = dir_ + "/elsewhere";
    ::mkdir(elsewhere.c_str(), 0700);
    // The target is a private directory of this user, so following the link would pass the owner
    // and mode checks.
    stdfs::create_directory_symlink(elsewhere, root());
    EXPECT_EQ(open_error(config('a')).rfind("prepared facts disk cache: ", 0), 0u);
    stdfs::remove(root());

    ::mkdir(root().c_str(), 0700);
    ::mkdir((root() + "/staging").c_str(), 0700);
    ::chmod((root() + "/staging").c_str(), 0770);
    EXPECT_EQ(open_error(config('a')), "prepared facts cache staging directory is not owner-private");
    // The check comes before the owner's files are made: a refused opening leaves nothing in
    // staging.
    EXPECT_TRUE(stdfs::is_empty(root() + "/staging"));
}

TEST_F(PreparedCacheTest, RootsSomeoneElseLaidOutAreRefusedWithTheirPath) {
    // The path matters as much as the message: a fault in staging names staging, and a missing
    // TMPDIR names that directory and not the root that would lie below it.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string refused;  // the path named
        std::string message;  // empty: an operating-system error of this cache
    };
    const std::string elsewhere = dir_ + "/elsewhere";
    ::mkdir(elsewhere.c_str(), 0700);
    const std::string namespace_refused = "prepared facts cache namespace is not owner-private";
    const std::vector<Case> cases = {
        {"world-writable", [&] { ::mkdir(root().c_str(), 0700); ::chmod(root().c_str(), 0777); }, root(), namespace_refused},
        {"another user's", [&] { ::mkdir(root().c_str(), 0700); ::chown(root().c_str(), kOtherUid, kOtherUid); }, root(),
         namespace_refused},
        {"link", [&] { stdfs::create_directory_symlink(elsewhere, root()); }, root(), ""},
        {"file", [&] { write_file(root(), ""); }, root(), ""},
        {"staging open to the group",
         [&] { ::mkdir(root().c_str(), 0700); ::mkdir((root() + "/staging").c_str(), 0770); ::chmod((root() + "/staging").c_str(), 0770); },
         root() + "/staging", "prepared facts cache staging directory is not owner-private"},
        {"TMPDIR missing", [&] { ::setenv("TMPDIR", (dir_ + "/none").c_str(), 1); }, dir_ + "/none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // An unusable layout is a successful result with a null cache and a refusal, so that a
        // caller can go on without a cache. Only a bad configuration makes this call fail.
        auto opened = open_prepared_disk_cache_or_refusal(config('a'));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        EXPECT_EQ(opened->cache, nullptr);
        ASSERT_TRUE(opened->refusal.has_value());
        EXPECT_EQ(opened->refusal->path, c.refused);
        EXPECT_EQ(opened->refusal->error.kind, status::ErrorKind::incomplete);
        if (c.message.empty()) EXPECT_EQ(opened->refusal->error.message.rfind("prepared facts disk cache: ", 0), 0u);
        else EXPECT_EQ(opened->refusal->error.message, c.message);
        // The strict opening gives the same error; a bad configuration is still an error.
        EXPECT_EQ(open_error(config('a')), opened->refusal->error.message);
        // The layout is still refused at this point, yet the capacity error is the one returned. A
        // configuration fault must not be hidden as a refusal.
        auto bad = open_prepared_disk_cache_or_refusal(config('a', false, 88));
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().message, "prepared facts disk cache capacity exhausted");

        // An owner runs without the cache and keeps why.
        auto owner = snapshot_service::open_snapshot_service(value::Value::object({}));
        ASSERT_TRUE(owner.ok()) << owner.error().message;
        EXPECT_EQ((*owner)->disk_cache, nullptr);
        ASSERT_TRUE((*owner)->disk_cache_refusal.has_value());
        EXPECT_EQ((*owner)->disk_cache_refusal->path, c.refused);

        ::setenv("TMPDIR", dir_.c_str(), 1);
        // The next case needs an empty place. remove_all deletes a link itself and not what it
        // points to, so the `elsewhere` directory survives. The error code form does not throw.
        std::error_code ec;
        stdfs::remove_all(root(), ec);
    }
    // With TMPDIR restored and the root removed, the same call gets a cache. This shows that the
    // refusals came from the layouts and not from the service's settings.
    auto owner = snapshot_service::open_snapshot_service(value::Value::object({}));
    ASSERT_TRUE(owner.ok());
    EXPECT_NE((*owner)->disk_cache, nullptr);
    EXPECT_FALSE((*owner)->disk_cache_refusal.has_value());
}

// ---- Entries ----

TEST_F(PreparedCacheTest, StoreAndLoadRoundTrip) {
    auto c = open('a');
    ASSERT_TRUE(c);
    const PreparedFactsKey k = key_of(1);
    PreparedFacts f = facts_with(30);
    f.has_error = true;
    f.override_events = std::vector<snapshot_records::OverrideEvent>{{"ok", {"Bash", "Edit"}}};
    // The measuring is repeated because the error flag and the events were added after
    // facts_with() had set the size.
    f.accounted = snapshot_records::measure_prepared_facts(f);
    Charges charges;
    ASSERT_TRUE(c->store(k, f, charges).value());
    const std::string file = c->owner_directory_path() + "/" + per_owner_entry_name(k.hashed_key_digest);
    EXPECT_EQ(mode_of(file), 0600u);
    const std::uint64_t size = stdfs::file_size(file);
    // Only the payload is charged here, without the 88 header bytes.
    EXPECT_EQ(charges.payload, size - 88);
    EXPECT_EQ(charges.index, c->disk_usage());
    EXPECT_EQ(c->indexed_entry(k), (IndexedEntry{size, f.accounted, 9}));  // the first stamp is 9
    EXPECT_EQ(c->stats(), (DiskStats{1, size, 0, 1, size}));
    // The extra byte gives a read enough room to tell a file that has grown from one of the
    // indexed size.
    EXPECT_EQ(c->indexed_entry_read_size(k), size + 1);
    EXPECT_EQ(c->entry_is_local(k).value(), true);

    ReadCounters counters;
    LoadResult r = c->load(k, counters).value();
    EXPECT_EQ(r.outcome, LoadOutcome::hit);
    EXPECT_EQ(r.facts, f);
    EXPECT_EQ(counters.files_opened, 1u);
    EXPECT_EQ(counters.bytes_read, size);
    // A hit renews the stamp, here from 9 to 10, and eviction goes by that order.
    EXPECT_EQ(c->indexed_entry(k)->stamp, 10u);

    // Already stored: nothing is written again.
    const auto before = stdfs::last_write_time(file);
    Charges again;
    // The key alone decides. Different facts under a stored key leave the first record in place,
    // and the call still answers true because an entry exists.
    EXPECT_TRUE(c->store(k, facts_with(5), again).value());
    EXPECT_EQ(again.payload, 0u);
    EXPECT_EQ(stdfs::last_write_time(file), before);
    EXPECT_EQ(c->load(key_of(2), counters).value().outcome, LoadOutcome::miss);

    // Without reuse mode, shutdown deletes the owner's entries and then its directory.
    c.reset();
    EXPECT_FALSE(stdfs::exists(file));
    EXPECT_FALSE(stdfs::exists(root() + "/" + epoch_of('a')));
}

TEST_F(PreparedCacheTest, DamagedEntriesReadAsAbsent) {
    enum class Damage { truncate, append, flip, link, chmod, chown, hardlink, symlink, remove };
    for (Damage damage : {Damage::truncate, Damage::append, Damage::flip, Damage::link, Damage::chmod, Damage::chown,
                          Damage::hardlink, Damage::symlink, Damage::remove}) {
        SCOPED_TRACE(static_cast<int>(damage));
        // Each pass can use epoch 'a' again because the cache of the previous pass removed its
        // directory when it was destroyed.
        auto c = open('a');
        ASSERT_TRUE(c);
        const PreparedFactsKey k = key_of(1);
        Charges charges;
        ASSERT_TRUE(c->store(k, facts_with(40), charges).value());
        const std::string file = c->owner_directory_path() + "/" + per_owner_entry_name(k.hashed_key_digest);
        const std::string bytes = read_file(file);
        switch (damage) {
            case Damage::truncate: ::truncate(file.c_str(), static_cast<off_t>(bytes.size() - 1)); break;
            case Damage::append: write_file(file, bytes + "x"); break;
            case Damage::flip: {
                std::string b = bytes;
                // The length stays the same and the changed byte lies in the payload, so neither
                // the size nor the header shows the damage.
                b[b.size() - 2] ^= 1;
                write_file(file, b);
                break;
            }
            // The contents are untouched, but the file now has two names, so it can be changed
            // from outside the private directory.
            case Damage::link: ::link(file.c_str(), (dir_ + "/extra").c_str()); break;
            case Damage::chmod: ::chmod(file.c_str(), 0644); break;
            case Damage::chown: ::chown(file.c_str(), kOtherUid, kOtherUid); break;
            // The replacement has the same bytes, size and mode. What gives it away is its second
            // name outside the cache.
            case Damage::hardlink: {
                write_file(dir_ + "/forged", bytes);
                ::unlink(file.c_str());
                ::link((dir_ + "/forged").c_str(), file.c_str());
                break;
            }
            // Opening through the link would deliver correct bytes, so the link itself has to be
            // refused.
            case Damage::symlink: {
                write_file(dir_ + "/forged", bytes);
                ::unlink(file.c_str());
                ::symlink((dir_ + "/forged").c_str(), file.c_str());
                break;
            }
            case Damage::remove: ::unlink(file.c_str()); break;
        }
        ReadCounters counters;
        LoadResult r = c->load(k, counters).value();
        // The index had promised this entry, which sets this outcome apart from a plain miss. The
        // entry is dropped from the index at the same time, so the second load below finds nothing
        // and answers `miss`.
        EXPECT_EQ(r.outcome, LoadOutcome::own_entry_miss);
        EXPECT_FALSE(r.facts);
        // symlink_status looks at the name itself; following it would miss a link left behind
        // whose target is gone.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(file)));  // removed
        EXPECT_EQ(c->stats().removals, 1u);
        EXPECT_EQ(c->stats().own_bytes, 0u);
        EXPECT_EQ(c->load(k, counters).value().outcome, LoadOutcome::miss);
        ::unlink((dir_ + "/extra").c_str());
        ::unlink((dir_ + "/forged").c_str());
    }
}

TEST_F(PreparedCacheTest, TornTemporaryFileIsNeverAnEntry) {
    auto c = open('a');
    ASSERT_TRUE(c);
    const PreparedFactsKey k = key_of(1);
    // A file already sitting under the next temporary name (a torn write of a crashed
    // writer) makes the write fail; it is removed, and the next write goes ahead.
    write_file(c->owner_directory_path() + "/9.tmp", "TTPF0002 torn");
    Charges charges;
    // The first stamp of a cache is 9, so its first write uses "9.tmp" and meets the planted file.
    // The occupied name makes the store fail instead of being overwritten, and the key stays out
    // of the index.
    auto failed = c->store(k, facts_with(10), charges);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message.rfind("prepared facts disk cache: ", 0), 0u);
    EXPECT_FALSE(stdfs::exists(c->owner_directory_path() + "/9.tmp"));
    ReadCounters counters;
    EXPECT_EQ(c->load(k, counters).value().outcome, LoadOutcome::miss);
    EXPECT_TRUE(c->store(k, facts_with(10), charges).value());
    EXPECT_TRUE(stdfs::exists(c->owner_directory_path() + "/" + per_owner_entry_name(k.hashed_key_digest)));
    EXPECT_EQ(c->load(k, counters).value().outcome, LoadOutcome::hit);
}

TEST_F(PreparedCacheTest, ChargesAndBounds) {
    // 300 letters, about 60 bytes around them and the 88-byte header exceed this bound, while the
    // records with 10 letters fit easily.
    auto c = open('a', false, 300);
    ASSERT_TRUE(c);
    Charges charges;
    auto big = c->store(key_of(1), facts_with(300), charges);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message, "prepared facts disk cache capacity exhausted");
    EXPECT_EQ(charges.payload, 0u);  // refused before the reservation is charged

    charges.payload_ok = false;
    // A refused charge answers false and is no error: the caller may go on with facts it could not
    // store. A record that can never fit is reported as an error instead.
    EXPECT_FALSE(c->store(key_of(1), facts_with(10), charges).value());
    charges.payload_ok = true;
    charges.index_ok = false;
    EXPECT_FALSE(c->store(key_of(1), facts_with(10), charges).value());
    EXPECT_FALSE(c->indexed_entry(key_of(1)));
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(c->owner_directory_path())) left.push_back(e.path().filename());
    // Neither refusal may leave a temporary file or an entry behind; only the lock remains.
    EXPECT_EQ(left, std::vector<std::string>{"owner.lock"});
    EXPECT_EQ(c->stats().stores, 0u);
}

TEST_F(PreparedCacheTest, PayloadOfExactlyTheBound) {
    const PreparedFacts f = facts_with(100);
    const std::uint64_t payload = snapshot_records::write_prepared_facts_payload(f, 1u << 20)->size();
    // The bound covers header and payload together, so payload + 88 fits exactly and payload + 87
    // is one byte short.
    auto c = open('a', false, payload + 88);
    ASSERT_TRUE(c);
    Charges charges;
    EXPECT_TRUE(c->store(key_of(1), f, charges).value());
    auto d = open('b', false, payload + 87);
    auto over = d->store(key_of(1), f, charges);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, "prepared facts disk cache capacity exhausted");
}

TEST_F(PreparedCacheTest, EvictsLeastRecentlyUsed) {
    // Each of these two entries takes about 500 + 60 + 88 = 648 bytes. Both together would need
    // about 1296, so storing the second forces the first out.
    auto c = open('a', false, 1000);
    ASSERT_TRUE(c);
    Charges charges;
    ASSERT_TRUE(c->store(key_of(1), facts_with(500), charges).value());
    ASSERT_TRUE(c->store(key_of(2), facts_with(500), charges).value());  // evicts the first
    EXPECT_FALSE(c->indexed_entry(key_of(1)));
    EXPECT_TRUE(c->indexed_entry(key_of(2)));
    EXPECT_EQ(c->stats().removals, 1u);

    // Three small entries; a load of the oldest makes the second the least recent.
    auto d = open('b', false, 1000);
    // About 150 + 60 + 88 = 298 bytes each: three take about 894 and fit, a fourth would bring
    // 1192. Removing a single entry is enough, and after the load of key 1 that is key 2.
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(d->store(key_of(i), facts_with(150), charges).value());
    ReadCounters counters;
    ASSERT_EQ(d->load(key_of(1), counters).value().outcome, LoadOutcome::hit);
    ASSERT_TRUE(d->store(key_of(4), facts_with(150), charges).value());
    EXPECT_TRUE(d->indexed_entry(key_of(1)));
    EXPECT_FALSE(d->indexed_entry(key_of(2)));
    EXPECT_TRUE(d->indexed_entry(key_of(3)));
    EXPECT_LE(d->stats().own_bytes, 1000u);
}

TEST_F(PreparedCacheTest, IdentityCheck) {
    auto c = open('a');
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->check_cache_identity().ok());
    ::chmod(c->owner_directory_path().c_str(), 0755);
    // The recorded identity includes the mode: the directory is the same one, yet opening it to
    // others counts as a change.
    EXPECT_EQ(c->check_cache_identity().error().message, "prepared facts cache directory changed");
    ReadCounters counters;
    // A load checks the identity too and returns an error. A plain miss would hide that the
    // directory can no longer be relied on.
    EXPECT_EQ(c->load(key_of(1), counters).error().message, "prepared facts cache directory changed");
    ::chmod(c->owner_directory_path().c_str(), 0700);
    ::rename(root().c_str(), (dir_ + "/moved").c_str());
    ::mkdir(root().c_str(), 0700);
    // The new directory has the right name, owner and mode but is not the one that was opened, so
    // comparing names and modes alone would accept it.
    EXPECT_EQ(c->check_cache_identity().error().message, "prepared facts cache namespace changed");
    ::rmdir(root().c_str());
    auto gone = c->check_cache_identity();
    EXPECT_EQ(gone.error().message.rfind("prepared facts disk cache: ", 0), 0u);
    Charges charges;
    EXPECT_FALSE(c->store(key_of(1), facts_with(1), charges).ok());
    c.reset();  // a cache whose directories moved shuts down without touching them
    EXPECT_TRUE(stdfs::exists(dir_ + "/moved/" + epoch_of('a') + "/owner.lock"));
}

// ---- Dead owners ----

TEST_F(PreparedCacheTest, SweepsDeadOwnerDirectories) {
    // Sweeping goes by file name: the entry's contents are no valid record and are not needed to
    // delete it.
    const std::string dead = make_dead_dir(epoch_of('d'), false);
    write_file(dead + "/" + per_owner_entry_name(key_of(1).hashed_key_digest), "whatever");
    write_file(dead + "/1f.tmp", "torn");
    // A directory with a foreign file keeps it (and itself), but loses its entries.
    const std::string mixed = make_dead_dir(epoch_of('e'), false);
    write_file(mixed + "/notes.txt", "keep");
    write_file(mixed + "/2.tmp", "torn");
    // A lock file with two links or the wrong mode cannot be claimed.
    const std::string linked = make_dead_dir(epoch_of('f'), false);
    ::link((linked + "/owner.lock").c_str(), (dir_ + "/lock-link").c_str());
    write_file(linked + "/3.tmp", "torn");
    const std::string loose = make_dead_dir(epoch_of('9'), false);
    ::chmod((loose + "/owner.lock").c_str(), 0644);
    write_file(loose + "/4.tmp", "torn");

    // Opening any cache does the sweep; no separate call is needed.
    auto c = open('a');
    ASSERT_TRUE(c);
    EXPECT_FALSE(stdfs::exists(dead));
    EXPECT_TRUE(stdfs::exists(mixed + "/notes.txt"));
    EXPECT_FALSE(stdfs::exists(mixed + "/2.tmp"));
    EXPECT_TRUE(stdfs::exists(linked + "/3.tmp"));
    EXPECT_TRUE(stdfs::exists(loose + "/4.tmp"));
}

TEST_F(PreparedCacheTest, SweepShortensHugeFileAndStops) {
    const std::string dead = make_dead_dir(epoch_of('d'), false);
    const std::string big = dead + "/" + per_owner_entry_name(key_of(1).hashed_key_digest);
    write_file(big, "");
    ::truncate(big.c_str(), 200 << 20);  // sparse
    auto c = open('a');
    // One opening frees 128 MiB of the 200 MiB and leaves 72. This limits the work a new owner
    // does for a dead one, and the file survives until a later opening finishes it.
    EXPECT_EQ(stdfs::file_size(big), std::uintmax_t{72} << 20);
    c.reset();
    auto d = open('b');
    EXPECT_FALSE(stdfs::exists(dead));
}

TEST_F(PreparedCacheTest, SweepLeavesLiveOwnersAlone) {
    const std::string live = make_dead_dir(epoch_of('d'), false);
    const std::string big = live + "/" + per_owner_entry_name(key_of(1).hashed_key_digest);
    write_file(big, "");
    ::truncate(big.c_str(), 200 << 20);
    write_file(live + "/5.tmp", "in flight");

    // `ready` tells the parent that the lock is held before it opens a cache. `release` keeps the
    // child alive, and the lock with it, until the parent closes its end.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes its copy of the release write end, since otherwise its own copy would keep
    // the later read from ending. It leaves through _exit so that the parent's test state is not
    // torn down a second time.
    if (child == 0) {
        ::close(release[1]);
        ::close(ready[0]);
        const int fd = ::open((live + "/owner.lock").c_str(), O_RDWR);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // This read returns at end of file, once the parent has closed the write end.
        char b;
        (void)!::read(release[0], &b, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // the test fails instead of waiting.
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    {
        auto c = open('a');
        ASSERT_TRUE(c);
        EXPECT_EQ(stdfs::file_size(big), std::uintmax_t{200} << 20);
        EXPECT_TRUE(stdfs::exists(live + "/5.tmp"));
        // A second cache of this process does not sweep the first one's directory either.
        Charges charges;
        ASSERT_TRUE(c->store(key_of(1), facts_with(10), charges).value());
        // The first cache is still open, so its lock must protect its directory from this opening
        // as well. The hit below proves that the stored entry is still there.
        auto other = open('b');
        ReadCounters counters;
        EXPECT_EQ(c->load(key_of(1), counters).value().outcome, LoadOutcome::hit);
    }
    ::close(release[1]);
    // The wait must come before the next opening: the lock is released when the child's descriptor
    // closes at its exit.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    auto c = open('c');  // the owner is gone now
    EXPECT_EQ(stdfs::file_size(big), std::uintmax_t{72} << 20);
}

// ---- Reuse mode ----

TEST_F(PreparedCacheTest, ReuseModeKeepsEntriesForLaterOwners) {
    const PreparedFactsKey k = key_of(1);
    const PreparedFacts f = facts_with(50);
    Charges charges;
    {
        // The block ends the first owner's life before the second one opens. Its lock has to be
        // gone for the directory to be adopted.
        auto a = open('a', true);
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->store(k, f, charges).value());
        // A key of another classifier is bound to this owner only.
        ASSERT_TRUE(a->store(key_of(2, obj({{"id", Value::string("x")}})), f, charges).value());
    }
    const std::string old_dir = root(true) + "/" + epoch_of('a');
    ASSERT_TRUE(stdfs::exists(old_dir));
    auto b = open('b', true);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->adopted_directories(), 1u);
    // Stamp 0 lies below 9, the first stamp given to a fresh entry, so adopted entries count as
    // older than the owner's own.
    EXPECT_EQ(b->indexed_entry(k)->stamp, 0u);
    // The entry is still on disk but is bound to the epoch of the first owner, so the second
    // owner's digest for this key differs.
    EXPECT_FALSE(b->indexed_entry(key_of(2, obj({{"id", Value::string("x")}}))));
    // A new owner takes the highest generation it finds plus one, here 1 + 1. The explicit length
    // 8 is needed because the text contains NUL bytes.
    EXPECT_EQ(read_file(b->owner_directory_path() + "/owner.lock"), std::string("\x02\0\0\0\0\0\0\0", 8));

    ReadCounters counters;
    LoadResult r = b->load(k, counters).value();
    ASSERT_EQ(r.outcome, LoadOutcome::hit);
    EXPECT_EQ(r.facts, f);
    // The first hit brings the entry into this owner's directory under its own name and gives it a
    // fresh stamp. From then on it no longer depends on the old directory, which can be swept.
    const std::string name = b->entry_file_name(k, b->indexed_entry(k)->size, f.accounted);
    EXPECT_TRUE(stdfs::exists(b->owner_directory_path() + "/" + name));
    EXPECT_GE(b->indexed_entry(k)->stamp, 8u);
    EXPECT_EQ(b->load(k, counters).value().outcome, LoadOutcome::hit);
    // The swept old directory (its other entry deleted) is removed once empty.
    b->sweep_adopted(100);
    EXPECT_FALSE(stdfs::exists(old_dir));
    b.reset();
    // Reuse mode deletes no entries at shutdown.
    EXPECT_TRUE(stdfs::exists(root(true) + "/" + epoch_of('b') + "/" + name));
}

TEST_F(PreparedCacheTest, AdoptionOrdersByGeneration) {
    const PreparedFactsKey shared = key_of(1), oldest = key_of(2), newest = key_of(3), foreign = key_of(4);
    // The new owner becomes generation 7, one above the highest. Generation 1 is then six behind
    // and generations 5 and 6 are two and one behind; only the first is too old to be indexed.
    const std::string g1 = make_dead_dir(epoch_of('1'), true, 1);
    const std::string g5 = make_dead_dir(epoch_of('5'), true, 5);
    const std::string g6 = make_dead_dir(epoch_of('6'), true, 6);
    const std::string old_file = write_reuse_entry(g1, oldest, facts_with(10));
    // The same key lies in two directories with different letters, 'a' here and 'b' in generation
    // 6, so the loaded facts show which copy was chosen.
    const std::string shared5 = write_reuse_entry(g5, shared, facts_with(10, 'a'));
    write_reuse_entry(g6, shared, facts_with(10, 'b'));
    write_reuse_entry(g6, newest, facts_with(10));
    // Only the prefix in the name is changed, and that is enough to keep the entry out of the
    // index.
    const std::string other_build = write_reuse_entry(g6, foreign, facts_with(10), 12345);

    auto c = open('a', true);
    ASSERT_TRUE(c);
    // Adopting a directory and indexing its entries are separate: the oldest one is taken over
    // too, so that its files can be removed.
    EXPECT_EQ(c->adopted_directories(), 3u);
    EXPECT_EQ(read_file(c->owner_directory_path() + "/owner.lock"), std::string("\x07\0\0\0\0\0\0\0", 8));
    EXPECT_FALSE(c->indexed_entry(oldest));  // generation 1 is too old
    EXPECT_FALSE(c->indexed_entry(foreign));
    EXPECT_EQ(c->indexed_entry(shared)->stamp, 2u);  // the newer directory wins
    EXPECT_EQ(c->indexed_entry(newest)->stamp, 2u);
    // The files that were not indexed, such as the old, the superseded and the foreign one, wait
    // here for deletion. The sweep below brings the figure to 0.
    EXPECT_GT(c->reclaim_bytes(), 0u);

    ReadCounters counters;
    LoadResult r = c->load(shared, counters).value();
    ASSERT_EQ(r.outcome, LoadOutcome::hit);
    EXPECT_EQ(r.facts, facts_with(10, 'b'));
    c->sweep_adopted(1000);
    EXPECT_FALSE(stdfs::exists(old_file));
    EXPECT_FALSE(stdfs::exists(shared5));
    EXPECT_FALSE(stdfs::exists(other_build));
    EXPECT_FALSE(stdfs::exists(g1));
    EXPECT_EQ(c->reclaim_bytes(), 0u);
}

TEST_F(PreparedCacheTest, EntriesOfTheBuildThatStoredEditedFilesAsStringsAreNeverAdopted) {
    // That build's facts answer has_edit_to with false for every file: its entries must not
    // reach the index, nor through it the memory of a later owner.
    const std::string previous = support::sha256_hex("tc-transcript prepared facts engine, revision 1");
    // Were the two equal, the stale entry would be compatible and the rest of this test would
    // prove nothing.
    ASSERT_NE(prepared_facts_engine(), previous);
    PreparedFacts strings;
    strings.inputs = obj({{"calls", Value::array({})},
                          {"commands", Value::array({})},
                          {"edited_files", Value::array({Value::string("/src/b.py")})},
                          {"skills", Value::array({})}});
    strings.accounted = snapshot_records::measure_prepared_facts(strings);
    const PreparedFactsKey stale = key_of(1), current = key_of(2);
    // Both entries lie in one directory of one generation, so the engine text is the only thing
    // that can separate them.
    const std::string d = make_dead_dir(epoch_of('5'), true, 1);
    const std::string stale_file = write_reuse_entry(d, stale, strings, std::nullopt, previous);
    write_reuse_entry(d, current, facts_with(10), std::nullopt, prepared_facts_engine());

    DiskCacheConfig c = config('a', true);
    // The cache must use the real engine text here and not kEngine, as the second entry was
    // written under it.
    c.compatibility.engine = std::string(prepared_facts_engine());
    auto opened = open_prepared_disk_cache(c);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    PreparedFactsDiskCache& cache = *opened.value();
    EXPECT_FALSE(cache.indexed_entry(stale));
    EXPECT_TRUE(cache.indexed_entry(current));
    ReadCounters counters;
    EXPECT_EQ(cache.load(stale, counters).value().outcome, LoadOutcome::miss);
    EXPECT_EQ(cache.load(current, counters).value().outcome, LoadOutcome::hit);
    // Refused entries are not kept for anyone: the sweep deletes them like other incompatible
    // files.
    cache.sweep_adopted(1000);
    EXPECT_FALSE(stdfs::exists(stale_file));
}

TEST_F(PreparedCacheTest, AdoptedEntryOverItsAccountedSizeIsRefused) {
    const PreparedFactsKey k = key_of(1);
    PreparedFacts f = facts_with(100);
    // Set after the measuring in facts_with(), so name and header agree on 10. The entry passes
    // the index and the header checks, and the excess shows only once the decoded facts are
    // measured.
    f.accounted = 10;  // below what the facts really take
    const std::string d = make_dead_dir(epoch_of('5'), true, 1);
    const std::string file = write_reuse_entry(d, k, f);
    auto c = open('a', true);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->indexed_entry(k));
    ReadCounters counters;
    // An adopted entry that fails gives a plain miss, not own_entry_miss, since this owner did not
    // write it. The file and its index row go at once.
    EXPECT_EQ(c->load(k, counters).value().outcome, LoadOutcome::miss);
    EXPECT_FALSE(stdfs::exists(file));
    EXPECT_FALSE(c->indexed_entry(k));
}

// A record read back is charged what it measures, whatever its stored `accounted` says,
// from the owner's own namespace and from an adopted one alike.
TEST_F(PreparedCacheTest, LoadedFactsAreChargedWhatTheyMeasure) {
    PreparedFacts f = facts_with(100);
    const std::uint64_t measured = snapshot_records::measure_prepared_facts(f);
    // Overstating is treated differently from understating: the record is accepted and its size
    // corrected. If the stated value were kept, 1000 bytes too many would be charged for it in
    // memory.
    f.accounted = measured + 1000;
    {
        auto c = open('a');
        ASSERT_TRUE(c);
        Charges charges;
        ASSERT_TRUE(c->store(key_of(1), f, charges).value());
        ReadCounters counters;
        LoadResult r = c->load(key_of(1), counters).value();
        ASSERT_EQ(r.outcome, LoadOutcome::hit);
        EXPECT_EQ(r.facts->accounted, measured);
    }
    const PreparedFactsKey k = key_of(2);
    // The overstated size is in the name and the header as well, so the correction cannot come
    // from either of them.
    write_reuse_entry(make_dead_dir(epoch_of('5'), true, 1), k, f);
    auto c = open('a', true);
    ASSERT_TRUE(c);
    ReadCounters counters;
    LoadResult r = c->load(k, counters).value();
    ASSERT_EQ(r.outcome, LoadOutcome::hit);
    EXPECT_EQ(r.facts->accounted, measured);
}

TEST_F(PreparedCacheTest, UnlistedAdoptedDirectoryBlocksStores) {
    // More entries than one open lists: the directory stays unlisted and stores wait.
    const std::string d = make_dead_dir(epoch_of('5'), true, 1);
    // These names are neither entries nor temporary files. They count towards the listing but are
    // not deleted by a sweep.
    for (int i = 0; i < 300; ++i) write_file(d + "/" + std::to_string(i) + ".junk", "");
    // Temporary names for 1 to 16400. Unlike the junk files, they can be removed, so repeated
    // sweeps make progress through the directory.
    for (int i = 0; i < 16400; ++i) {
        const int fd = ::open((d + "/" + temporary_name(static_cast<std::uint64_t>(i) + 1)).c_str(),
                              O_WRONLY | O_CREAT, 0600);
        ::close(fd);
    }
    auto c = open('a', true);
    ASSERT_TRUE(c);
    Charges charges;
    // Until the directory is fully listed its contents cannot be counted against the bound, so the
    // store answers false. This is a delay and not an error, and opening itself succeeded.
    EXPECT_FALSE(c->store(key_of(1), facts_with(10), charges).value());
    // Sweeps go on with every call; once listed, the store goes ahead.
    bool stored = false;
    // The loop stops at the first success; 200 is only a ceiling that turns a lack of progress
    // into a failed test instead of an endless run.
    for (int i = 0; i < 200 && !stored; ++i) stored = c->store(key_of(1), facts_with(10), charges).value();
    EXPECT_TRUE(stored);
}

}  // namespace
}  // namespace prepared_cache_test
}  // namespace rz::core::snapshot_prepared
