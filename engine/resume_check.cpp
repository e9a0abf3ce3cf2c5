#include "ferrymark.h"

void Ferrymark::verifyFiles() {}
