// The node's feature switches: process-wide flags named TF_..., with their
// defaults. They are constant-initialised (no start-up order to depend on),
// may be rewritten only during start-up before other threads run, and are
// read without locks afterwards.
#pragma once

#include <array>
#include <cstdint>

namespace qc::types::inline core {

// Switches that are on by default.
inline bool TF_NOT_CUT_INCENTIVE_BY_TPS = true;
// Each switch is an inline variable, so the whole program shares one object and a write from one
// source file is seen in the others. This is a plain bool, not an atomic: starting a thread makes
// earlier writes visible to it, but a write while another thread reads is a data race.
inline bool TF_APPROXIMATE_UNACT_BALANCE = true;
inline bool TF_PILOT_PROJECT = true;
inline bool TF_ENABLE_RPC_DEBUG = true;
inline bool TF_PREVENT_CREATING_TX_FOR_EVICTED_ACCOUNT = true;
// Not a constant, so a branch on it is decided at run time, it cannot steer an if constexpr, and
// the code on both sides has to compile whatever the default.
inline bool TF_USE_MSG_PRECHECK = true;
inline bool TF_USE_FASTTRACK = true;
inline bool TF_USE_RELIABLE_NODE = true;
inline bool TF_USE_PROPOSETX_GOSSIP = true;
inline bool TF_USE_BROADCAST_GOSSIP = true;
inline bool TF_GOSSIP_IN_THREAD = true;
inline bool TF_USE_LIMIT_MASS_BROADCAST = true;
inline bool TF_COMBINE_MESSAGE = true;
inline bool TF_USE_NODEID_IN_CHANNEL_FOR_DEBUG = true;
inline bool TF_USE_USER_CACHE = true;
inline bool TF_CHK_TOTALSTAKE = true;
inline bool TF_VC_FORCED_DISTRIBUTION = true;
inline bool TF_DELAYED_TX_DELETION = true;
inline bool TF_ENABLE_VME_REDUCING_MEM = true;
inline bool TF_ENABLE_VME_REDUCING_STORAGE = true;
inline bool TF_TNS_VSIGN_VERIFICATION = true;
inline bool TF_TNS_SEND_TX_PROOF = true;
inline bool TF_USE_REQ_MISS_TX = true;
inline bool TF_COLLECT_REQ_MISS_TXS_AND_DO_ALL_AT_ONCE = true;
inline bool TF_USE_KADEMILA_RELAY = true;
inline bool TF_USE_CHANNEL_MSG_BALANCING = true;
inline bool TF_SKIP_CALCULATE_RECV_HASH_ON_ANSWER_ACCOUNT_SYNC = true;
inline bool TF_INCLUDE_INTRA_PEERS_ALWAYS_IF_BROADCAST_TO_SHARD = true;
inline bool TF_USE_GOSSIP_IN_CONFLICT_VOTE = true;
inline bool TF_USE_LONG_SYNC_RECV = true;
inline bool TF_USE_LONG_SYNC_ACC = true;
inline bool TF_USE_LONG_SYNC_DIR = true;
inline bool TF_USE_TCP_DOWNLOAD = true;
inline bool TF_USE_MPOW_ON_SEND_QUERY = true;
inline bool TF_USE_NEW_EVICT_CHECK = true;
inline bool TF_USE_NEW_BECOME_HOST_SYNC = true;
// Clearing TF_USE_NEW_BECOME_HOST_SYNC leaves this one set; code that wants both off must clear
// both.
inline bool TF_DEBUG_COMPARE_BECOME_HOST_SYNC = true;
inline bool TF_ENC_FAST_TRACK = true;
inline bool TF_USE_CHANNEL_DECOY_MEMBER = true;
inline bool TF_ENCRYPT_JOINCHANNEL_MSG = true;
inline bool TF_USE_RS_RINGSIGN = true;
inline bool TF_USE_WRS_RINGSIGN = true;
inline bool TF_PENDING_MSG_BEFORE_CONSENSUS_START = true;

// Switches that are off by default.
inline bool TF_CHECK_ATU_RANGE_FOR_NON_USER_ACCOUNT = false;
// A test that turns on a switch does so for the whole process, and has to put the old value back
// or later tests in the same binary run with it.
inline bool TF_DETERMINISTIC_RANDOM_FOR_TEST = false;
inline bool TF_USE_STRING_ACCOUNT_KEY = false;
inline bool TF_USE_MSG_TAG = false;
inline bool TF_CHK_USER_CACHE = false;
inline bool TF_CHK_GRANT_CACHE = false;
inline bool TF_USE_COMPARE_FROM_OMNISCIENT_VIEW = false;
inline bool TF_USE_VMRS_MULTI_SIGN = false;
inline bool TF_DISABLE_EVICT = false;
inline bool TF_DISABLE_SPLIT_SHARD = false;
inline bool TF_NO_CONDITION_FOR_SPLIT_SHARD = false;
inline bool TF_USE_NON_RECURSIVE_RANDOM_SELECT_PEER = false;
inline bool TF_PROPOSE_VME_TX = false;
inline bool TF_TEST_MONT_LIST_LOG = false;
inline bool TF_TEST_TX_RECV_LIST_LOG = false;
inline bool TF_TEST_INCENTIVE_RECV_LIST_LOG = false;
inline bool TF_TEST_RECV_HASH_DETAIL_LOG = false;
inline bool TF_TEST_RECV_INFO_EVENT = false;
inline bool TF_TEST_RECV_HASH_MISMATCH_LOG = false;
inline bool TF_TEST_ACCOUNT_RESYNC_LOG = false;
inline bool TF_PROFILE_CPU = false;
inline bool TF_PROFILE_SEND_TO_PEER = false;
inline bool TF_CHECK_TPS = false;
inline bool TF_USE_MSG_TRACKER = false;
// Setting this does not set TF_USE_MSG_TRACKER, as no initialiser here reads another switch.
inline bool TF_USE_MSG_TRACKER_BREAKPOINT = false;
inline bool TF_COMPARE_INT_EXT_MPT_ON_DIRECTORY = false;
inline bool TF_COMPARE_INT_EXT_MPT_ON_ACCOUNT = false;
inline bool TF_DETECTING_STORAGE_LEAK_ON_EXTMPT = false;
inline bool TF_DETAIL_LOG_ON_EXTMPT = false;
inline bool TF_NODEHASH_LOG_ON_EXTMPT = false;
inline bool TF_UPDATE_FULL_LOG_ON_EXTMPT = false;
inline bool TF_NODEHASH_LOG_ON_INTMPT = false;
inline bool TF_FIND_MISSING_UNPRUNED_ACCOUNT_ON_EXTMPT = false;
inline bool TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG = false;
inline bool TF_CONFIRMED_RECV_SYNC_IBLT_COMPARE = false;
inline bool TF_CONFIRMED_RECV_SYNC_MEASURE_IBLT_SIZE_RATE = false;
inline bool TF_CONFIRMED_RECV_SYNC_STRICT_INSPECTION = false;
inline bool TF_DISTRIBUTED_SYNC_DEBUG = false;
inline bool TF_DEBUG_LOG = false;
inline bool TF_USE_VOTE_STAKE_IN_CONFLICT_VOTE = false;
inline bool TF_DEBUG_CACHE_ACCOUNT = false;
inline bool TF_DEBUG_GUEST_HISTORY = false;
inline bool TF_DEBUG_LOAD_GUEST_HISTORY_FORCE = false;
inline bool TF_DEBUG_LOG_CONFLICT_VOTE = false;
inline bool TF_TCP_DOWNLOAD_SERVER_USE_FILECACHE = false;
inline bool TF_NORMALIZE_CURRENCY = false;
inline bool TF_DEBUG_NEW_EVICT_CHECK = false;
inline bool TF_DEBUG_LOG_BECOME_HOST_SYNC = false;

// Numeric switches.
inline uint64_t TF_MIN_APPROX_UNACT_BALANCE = 1000000;
// Signed, unlike the value above: an expression that mixes the two converts this one to unsigned,
// where a negative value would turn into a huge one.
inline int64_t TF_TNS_DIVIDER_COUNT_FOR_INTER_MSG = 16;
// Unsigned 32 bits, so rounds are better compared directly than subtracted: round 0 minus this
// default of 1 gives 4294967295, not -1.
inline uint32_t TF_TEST_RECV_LOG_START_ROUND = 1;          // a round number
inline uint32_t TF_TEST_ACCOUNT_SYNC_LOG_START_ROUND = 16;  // a round number
// As 0 means none, round 0 itself cannot be named here.
inline uint32_t TF_FORCED_RESYNC_RECVLIST = 0;             // a round number; 0 is none
inline int64_t TF_MSG_TRACKER_TAG = 0;
// The empty braces set all four bytes to zero. The length is part of the type, so == takes only
// another array of four bytes.
inline std::array<uint8_t, 4> TF_MSG_TRACKER_HASH{};
// Two bytes, hence a different type from the array above; neither can be assigned to the other.
inline std::array<uint8_t, 2> TF_MSG_TRACKER_NID{};

}  // namespace qc::types::core
