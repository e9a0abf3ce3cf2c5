#include "game_info.h"

void GameInfo::resetGame() {
    files.clear();
    gameName_ = "unknown";
    installer_.clear();
}

void GameInfo::parse(const Poco::DynamicStruct&) {}

bool isPlainFileName(const std::string&) {
    return false;
}
