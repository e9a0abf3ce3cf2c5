#pragma once

// The release's own folder under the application-data folder: made with the engine's mark before
// anything is written in it, and told apart from a folder of the same name that another program
// made, in which the engine writes, cuts and removes nothing.

#include "platform.h"

#include <string>

// Takes the release's folder as the engine's, or refuses it. Nothing standing there, or a folder
// that bears the mark, is taken as it is; an empty folder, or one that an earlier build of the
// engine made before folders were marked, is marked and taken. Any other folder was made by
// another program: it is left as it is, and a Poco file exception tells why. Throws one as well
// when the folder cannot be looked at or marked.
void claimReleaseFolder(platform::Disk& disk, const std::string& gameName);

// Makes the release's folder and the folders missing above it, and marks it before anything else
// is written there; returns the folder. A folder that stands already is claimed as above. Throws
// a Poco file exception when it cannot be made, claimed or marked.
std::string makeReleaseFolder(platform::Disk& disk, const std::string& gameName);
