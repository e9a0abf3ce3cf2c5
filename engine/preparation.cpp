#include "ferrymark.h"

void Ferrymark::prepareDownload(const GameInfo&) {}
