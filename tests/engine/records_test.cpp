/*
 * Checks how FileInfo cuts a file of a given size into chunk ranges and how DownloadInfo keeps its
 * byte totals. plan builds a fresh FileInfo, runs createChunks, and returns each chunk's start and
 * end, also checking that no chunk begins with bytes received. The tests compare those ranges with
 * a table and add up chunkByteCount over the chunks. They also check which counters a second plan,
 * updateTotals and reset clear.
 */
#include "download_info.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

Ranges plan(std::int64_t size) {
    FileInfo file("f", "http://127.0.0.1/f", size, "");
    file.createChunks();
    Ranges ranges;
    for (const auto& chunk : file.chunks) {
        EXPECT_EQ(chunk->downloaded, 0);
        ranges.emplace_back(chunk->start, chunk->end);
    }
    return ranges;
}

TEST(ChunkPlan, CutsEachSizeAsTheTableSays) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Sizes of zero or below give no chunks. The other rows pin each chunk's exact start and end,
    // up to the largest int64 size, whose last chunk must end exactly at max.
    const std::vector<std::pair<std::int64_t, Ranges>> table = {
        {-1, {}},
        {0, {}},
        {1, {{0, 0}}},
        {2, {{0, 0}, {1, 1}}},
        {3, {{0, 0}, {1, 1}, {2, 2}}},
        {4, {{0, 1}, {2, 3}}},
        {5, {{0, 1}, {2, 3}, {4, 5}}},
        {6, {{0, 1}, {2, 3}, {4, 5}}},
        {7, {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
        {8, {{0, 2}, {3, 5}, {6, 8}}},
        {9, {{0, 2}, {3, 5}, {6, 8}}},
        {12, {{0, 3}, {4, 7}, {8, 11}}},
        {13, {{0, 3}, {4, 7}, {8, 11}, {12, 13}}},
        {100, {{0, 25}, {26, 51}, {52, 77}, {78, 100}}},
        {1048576, {{0, 262144}, {262145, 524289}, {524290, 786434}, {786435, 1048576}}},
        {max,
         {{0, 2305843009213693951},
          {2305843009213693952, 4611686018427387903},
          {4611686018427387904, 6917529027641081855},
          {6917529027641081856, max}}},
    };
    for (const auto& [size, expected] : table)
        EXPECT_EQ(plan(size), expected) << "size " << size;
}

// Adds up chunkByteCount rather than the range widths. For size 5 the planned ranges
// {0,1},{2,3},{4,5} are 6 wide in all, yet the counts must total 5.
TEST(ChunkPlan, ChunkByteCountsAddUpToTheSize) {
    for (std::int64_t size : {1, 2, 3, 7, 8, 9, 100, 1048576}) {
        FileInfo file("f", "u", size, "");
        file.createChunks();
        std::int64_t sum = 0;
        for (const auto& chunk : file.chunks)
            sum += file.chunkByteCount(*chunk);
        EXPECT_EQ(sum, size);
    }
}

// A second createChunks on the same file zeroes the file's downloadedBytes and each chunk's
// downloaded. The release keeps the 26 added to it until updateDownloadedBytes recomputes it from
// its files.
TEST(ChunkPlan, ANewPlanForgetsWhatWasReceivedButNotTheReleaseCount) {
    DownloadInfo release;
    release.files.push_back(std::make_unique<FileInfo>("a", "u", 100, ""));
    FileInfo& file = *release.files.front();
    file.createChunks();
    // Chunk 1 of a 100-byte file spans 26 to 51, so 26 bytes makes it whole.
    file.chunks[1]->downloaded = 26;
    file.addDownloadedBytes(26);
    release.addDownloadedBytes(26);

    file.createChunks();
    EXPECT_EQ(file.downloadedBytes, 0);
    EXPECT_EQ(release.downloadedBytes, 26u);
    for (const auto& chunk : file.chunks)
        EXPECT_EQ(chunk->downloaded, 0);

    release.updateDownloadedBytes();
    EXPECT_EQ(release.downloadedBytes, 0u);
}

// updateTotals recomputes both totals from the files alone. An empty list gives zeros. The 1000
// added directly is discarded, leaving 4 + 30 = 34 received and 10 + 32 = 42 in all.
TEST(ReleaseRecord, TotalsAreTheSumsOfTheFiles) {
    DownloadInfo release;
    release.updateTotals();
    EXPECT_EQ(release.totalDownloadSize, 0u);
    EXPECT_EQ(release.downloadedBytes, 0u);

    release.files.push_back(std::make_unique<FileInfo>("a", "u", 10, ""));
    release.files.push_back(std::make_unique<FileInfo>("b", "u", 32, ""));
    release.files[0]->downloadedBytes = 4;
    release.files[1]->downloadedBytes = 30;
    release.addDownloadedBytes(1000);
    release.updateTotals();
    EXPECT_EQ(release.totalDownloadSize, 42u);
    EXPECT_EQ(release.downloadedBytes, 34u);
}

// reset drops the files and their chunks and zeroes both totals. It sets the game name back to
// "unknown" and empties the installer and folder.
TEST(ReleaseRecord, ResetEmptiesEverything) {
    DownloadInfo release;
    release.setGameName("Quarry");
    release.setInstaller("setup.exe");
    release.setTempFolder("/games");
    release.files.push_back(std::make_unique<FileInfo>("a", "u", 10, ""));
    release.files.front()->createChunks();
    release.updateTotals();

    release.reset();
    EXPECT_TRUE(release.files.empty());
    EXPECT_EQ(release.gameName(), "unknown");
    EXPECT_EQ(release.installer(), "");
    EXPECT_EQ(release.tempFolder(), "");
    EXPECT_EQ(release.totalDownloadSize, 0u);
    EXPECT_EQ(release.downloadedBytes, 0u);
}

} // namespace
