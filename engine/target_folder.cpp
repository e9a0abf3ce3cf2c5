#include "ferrymark.h"

void Ferrymark::downloadFolderSelected(QString) {}
