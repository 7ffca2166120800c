// Result values, invariant checks and the opening of named files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/directory.hpp"
#include "core/support/platform.hpp"
#include "core/support/result.hpp"
#include "tests/core/tmpdir_fixture.hpp"

namespace {
using rz::core::support::Error;
using rz::core::support::InvariantViolation;
using rz::core::support::Result;

// Odd input fails, negative odd numbers too, since their remainder is -1 and so not zero. Both
// returns convert to Result<int>, one from an Error and one from a plain int.
Result<int> halve(int n) {
    if (n % 2) return Error::value("odd number");
    return n / 2;
}

Result<int> quarter(int n) {
    // RZ_TRY gives the held value or leaves quarter at once with the error, so the second halving
    // runs only after the first succeeded.
    int h = RZ_TRY(halve(n));
    return RZ_TRY(halve(h));
}

TEST(Result, PropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    // 6 halves to 3 and 3 is odd, so the error comes from the second call and reaches the caller
    // with its message intact.
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "odd number");
}

TEST(Result, TakingTheWrongSideIsAnInvariantViolation) {
    // halve(3) holds an error and halve(2) holds the value 1; each is asked for the side it lacks.
    // The casts drop the result, as only the throw matters.
    EXPECT_THROW((void)halve(3).value(), InvariantViolation);
    EXPECT_THROW((void)halve(2).error(), InvariantViolation);
}
}  // namespace

TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverWaitsForAFifo) {
    using rz::core::support::open_regular_file;
    const rz::core::test::PrivateTmpdir dir("open-regular");
    const std::string fifo = dir.path() + "/pipe.jsonl";
    // With no writer on the FIFO, a plain blocking open for reading would hang here, which is why
    // the call below runs on its own thread.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should the open wait for a writer, one is opened after a while so the test ends.
    auto opened = std::async(std::launch::async, [&] { return open_regular_file(fifo.c_str()); });
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // O_NONBLOCK keeps this open from hanging in turn: with no reader waiting it fails at
        // once. It has to come before FAIL, which returns from the test, because the future's
        // destructor waits for the thread to finish.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << "opening a FIFO waited for a writer";
    }
    const auto refused = opened.get();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().not_regular());
    EXPECT_TRUE(S_ISFIFO(refused.error().mode));

    const auto directory = open_regular_file(dir.path().c_str());
    ASSERT_FALSE(directory.ok());
    EXPECT_TRUE(directory.error().not_regular() && S_ISDIR(directory.error().mode));
    const auto device = open_regular_file("/dev/null");
    ASSERT_FALSE(device.ok());
    EXPECT_TRUE(device.error().not_regular() && S_ISCHR(device.error().mode));
    // A missing path is reported through the errno in the error, where the cases above are told
    // apart by file mode.
    const auto missing = open_regular_file((dir.path() + "/absent").c_str());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().error, ENOENT);

    const std::string file = dir.path() + "/a.jsonl";
    const int w = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "abc", 3), 3);
    ::close(w);
    auto regular = open_regular_file(file.c_str());
    ASSERT_TRUE(regular.ok());
    EXPECT_EQ(regular->status.st_size, 3);
    // The descriptor reads with blocking semantics: the flag that guarded the open is gone.
    EXPECT_EQ(::fcntl(regular->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    // One byte larger than the file, so a count of 3 also shows that nothing follows "abc".
    char buf[4] = {};
    EXPECT_EQ(::read(regular->fd.get(), buf, sizeof buf), 3);
}

TEST(WriteFull, WritesEveryByteAtThePositionOrAtAnOffsetAndGivesTheFailingErrno) {
    using rz::core::support::read_at;
    using rz::core::support::write_at;
    using rz::core::support::write_full;
    const rz::core::test::PrivateTmpdir dir("write-full");
    const std::string file = dir.path() + "/out";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Success is 0 and failure is the errno itself, as the read-only cases below show.
    EXPECT_EQ(write_full(fd, "hello world"), 0);
    // Offset 6 is the "w" of "hello world". The position stays at 11, so the "!" that follows
    // lands at the end and the file holds 12 bytes.
    EXPECT_EQ(write_at(fd, "W", 6), 0);
    EXPECT_EQ(write_full(fd, "!"), 0) << "the positioned write leaves the position alone";
    EXPECT_EQ(write_full(fd, ""), 0);
    char buf[16] = {};
    EXPECT_EQ(read_at(fd, buf, sizeof buf, 0), 12u);
    EXPECT_EQ(std::string(buf, 12), "hello World!");
    ::close(fd);

    const int read_only = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(read_only, 0);
    EXPECT_EQ(write_full(read_only, "x"), EBADF);
    EXPECT_EQ(write_at(read_only, "x", 0), EBADF);
    ::close(read_only);
}

TEST(WriteFull, PartsGoEndToEndFromTheOffsetOverManyCalls) {
    using rz::core::support::read_at;
    using rz::core::support::write_parts_at;
    const rz::core::test::PrivateTmpdir dir("write-parts");
    const std::string file = dir.path() + "/out";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // More parts than one call takes, empty ones among them (first and last too).
    std::vector<std::string> owned{""};
    std::string expected;
    for (int k = 0; k < 300; ++k) {
        // Every seventh part is empty; the others run from 1 to 13 bytes, with a letter that
        // changes from part to part, so a lost or swapped part shows up in the comparison. For k =
        // 1 the part is "bb".
        owned.push_back(k % 7 == 0 ? std::string() : std::string(static_cast<std::size_t>(k % 13 + 1), static_cast<char>('a' + k % 26)));
        expected += owned.back();
    }
    owned.push_back("");
    // The views point into the strings of owned, so owned must not grow or change from here on.
    const std::vector<std::string_view> parts(owned.begin(), owned.end());
    // Starting at 5 in an empty file leaves a gap of five bytes, which read back as zeros.
    EXPECT_EQ(write_parts_at(fd, parts, 5), 0);
    EXPECT_EQ(write_parts_at(fd, {}, 0), 0);
    std::string back(expected.size() + 5, '\0');
    // Asking for one byte more than expected makes a file that is too long show in the count.
    EXPECT_EQ(read_at(fd, back.data(), back.size() + 1, 0), back.size());
    EXPECT_EQ(back.substr(0, 5), std::string(5, '\0'));
    EXPECT_EQ(back.substr(5), expected);
    ::close(fd);
    const int read_only = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(read_only, 0);
    EXPECT_EQ(write_parts_at(read_only, parts, 0), EBADF);
    ::close(read_only);
}

// The listing the sweep reads through a descriptor gives the names a DIR stream gives, in its
// order, across many reads of the system's buffer, and again from the start once rewound.
TEST(DirectoryEntries, ListsWhatAStreamListsInItsOrderAcrossReadsAndAfterARewind) {
    rz::core::test::PrivateTmpdir tmp("dirents");
    // Long names, so that the listing takes several reads of the buffer; a removed entry
    // leaves a slot the listing skips.
    for (int i = 0; i < 700; ++i) {
        // The index at the end keeps names unique once the letters repeat after 26 files.
        const std::string name = tmp.path() + "/" + std::string(120, 'a' + i % 26) + std::to_string(i);
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        if (i % 7 == 3) {
            ASSERT_EQ(::unlink(name.c_str()), 0);
        }
    }
    ASSERT_EQ(::mkdir((tmp.path() + "/sub").c_str(), 0700), 0);
    std::vector<std::string> streamed;
    DIR* d = ::opendir(tmp.path().c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = ::readdir(d)) streamed.emplace_back(e->d_name);
    ::closedir(d);
    // Of 700 files, the 100 with i % 7 == 3 are gone; "sub", "." and ".." are added, which makes
    // 603.
    ASSERT_EQ(streamed.size(), 700 - 100 + 1 + 2);

    const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass leaves the descriptor at the end of the directory, so the second would
        // list nothing without this seek. The descriptor outlives each listing and is closed by
        // the test.
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        rz::core::support::DirectoryEntries listing(fd);
        std::vector<std::string> listed;
        while (const char* name = listing.next()) listed.emplace_back(name);
        // Comparing the vectors checks order as well as names, which holds because nothing in the
        // directory changes between the two readings.
        EXPECT_EQ(listed, streamed);
        // Calling again after the end keeps giving null.
        EXPECT_EQ(listing.next(), nullptr);
    }
    ::close(fd);

    // A descriptor that is no directory lists nothing.
    const int file = ::open((tmp.path() + "/" + std::string(120, 'a') + "0").c_str(), O_RDONLY | O_CLOEXEC);
    // This is the file made for i = 0, one of those not removed above.
    ASSERT_GE(file, 0);
    rz::core::support::DirectoryEntries none(file);
    // Null is also what ends a normal listing, so null alone does not tell a failure from the end.
    EXPECT_EQ(none.next(), nullptr);
    ::close(file);
}
