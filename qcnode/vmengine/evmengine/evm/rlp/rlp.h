// The RLP codec of the EVM packages: canonical encoding (encode.h), strict
// decoding (decode.h), record field rules (typeinfo.h) and raw splitting (raw.h).
#pragma once

#include "vmengine/evmengine/evm/rlp/decode.h"
#include "vmengine/evmengine/evm/rlp/encode.h"
#include "vmengine/evmengine/evm/rlp/errors.h"
#include "vmengine/evmengine/evm/rlp/raw.h"
#include "vmengine/evmengine/evm/rlp/typeinfo.h"
