/* The C interface of the node library libqcnode.so: the only symbols the
 * library shows (cexports.map). Installed as <qcnode.h>; link with -lqcnode.
 *
 * Texts are NUL-terminated; a NULL text counts as the empty text. Counts and
 * codes are signed 64-bit. A buffer (buf, size) belongs to the caller: an
 * export copies a text into it without a NUL, only when the text is shorter
 * than size (so the caller can add the NUL at the returned length), never
 * more than 65,535 bytes, and returns its length, or 0 when it copies
 * nothing. Returned texts are allocated with malloc; the caller frees them.
 * Any thread may call any export at any time. Before a start, and after a run
 * has ended, GetNodeState gives -1, the other status exports 0 and the text
 * exports NULL. */
#ifndef QCNODE_H
#define QCNODE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a node in game mode and runs it on the calling thread until it ends.
 * The texts, each left as the flag's value when empty: the boot address, the
 * node manager's address, its memo, the build time, the network id (decimal),
 * the data folder (the node's working folder, with its database in
 * dataPath/test_db) and the charge URL of the game chain. */
void StartQuarnChain(const char* bootNode, const char* addrManager, const char* memo, const char* build,
                     const char* networkID, const char* dataPath, const char* chargeUrl);
/* The same as StartQuarnChain. */
void SynthStartNode(const char* bootNode, const char* addrManager, const char* memo, const char* build,
                    const char* networkID, const char* dataPath, const char* chargeUrl);
/* Starts a node from a JSON object {"Args": [flags...], "DataPath": folder}
 * (keys in any case) and runs it on the calling thread until it ends; other
 * texts are refused with a log line, and nothing starts. */
void StartNodeWithOptionsJson(const char* optionsString);

/* Asks a node in game mode to stop; returns when it has closed, at most 5 s
 * later. A node without game mode keeps running. */
void CloseQuarnChain(void);
/* The same as CloseQuarnChain. */
void SynthCloseNode(void);

/* The first port the RPC server tries (default 9595), from the next start. */
void SetRpcPort(long long port);

/* The log lines since the previous call, each followed by "\r\n" (the newest
 * 100 at most). Lines that did not fit are not offered again. */
long long GetConsoleLog(char* buf, long long size);
/* The same as GetConsoleLog. */
long long SynthGetLogs(char* buf, long long size);
/* The host account's address (42 characters). */
long long GetHostAccount(char* buf, long long size);
/* The node id, 64 hexadecimal characters. */
long long GetNodeID(char* buf, long long size);
/* -1 without a node in game mode; 1 syncing; 2 synced, host account not open;
 * 3 synced with the host account open; 0 otherwise. */
long long GetNodeState(void);
/* 1 when the host account is open on the chain, else 0. */
long long GetHostOpenAccount(void);
/* The number of the game chain's updates so far. */
long long GetUpdateCount(void);
/* The network time in whole seconds as a 32-bit little-endian integer: size
 * must be 4; returns 4, or 0 when nothing was written. */
long long GetNetworktime(char* buf, long long size);
/* The charger's remaining seconds of its last answer, or 0. */
long long GetSecondRemaininglConfirm(void);
/* Always 0. */
long long GetBootConnectErr(void);

/* The game data (chat) records that arrived since the previous call. */
long long SynthGetGameData(char* buf, long long size);
long long SynthGetGameChat(char* buf, long long size);
/* Queues size bytes of game data (chat) to send; always returns NULL. */
char* SynthSendGameData(const char* data, long long size);
char* SynthSendGameChat(const char* data, long long size);
/* Has the node open its host account and waits for it: a new text that says
 * how it went, or NULL without a node in game mode. */
char* SynthOpenAccount(void);
/* The game chain's last posting error as a new text, or NULL. */
char* SynthLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* QCNODE_H */
