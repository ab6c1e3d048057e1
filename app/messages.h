// The main window's private messages and timer ids live with the process
// handles in base/, where every layer can reach them.
#pragma once
#include "base/messages.h"
