#include "ferrymark.h"

bool Ferrymark::downloadFile(FileInfo*) {
    return true;
}

ChunkDownloadResult Ferrymark::downloadChunkImpl(const ChunkDownloadArgs& args) {
    ChunkDownloadResult result;
    result.index = args.index;
    return result;
}
