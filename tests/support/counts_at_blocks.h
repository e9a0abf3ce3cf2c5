#pragma once

#include <QObject>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class Ferrymark;

// What the resume file counts, over all its files, whenever the allocation has prepared a block:
// at every report of that phase but its first, which comes before any block. -1 where the file
// is not a document that a resume would take.
class CountsAtBlocks : public QObject {
public:
    CountsAtBlocks(Ferrymark& engine, std::string resumeFile);

    std::vector<std::int64_t> counts() const;
    // Starts over, as for a new allocation phase.
    void clear();

private:
    void onPhaseReport();

    const std::string resumeFile;
    mutable std::mutex mutex;
    int phaseReports = 0;
    std::vector<std::int64_t> recorded;
};
