// The test program keeps the contract trace and the contract log under a
// temporary folder (vmengine/evmengine/tracefolder_test.h).
#include "vmengine/evmengine/exec/tracefolder_test.h"
