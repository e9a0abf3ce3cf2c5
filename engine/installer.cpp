#include "ferrymark.h"

void Ferrymark::startInstaller() {}
