// The one list of the desktop program's native commands. Each row: the
// command's name, the package that binds its handler, whether it runs at
// once (sync) or as one task on the TaskPool (async), and its argument keys
// with their kinds in extraction order (A(key, Kind), kinds of ArgKind).
// The dispatcher's table (command_table()), the names the packages bind
// (cmd::<name>) and the web UI's command names (orx-velt/ui, checked against
// this file by its unit tests) all come from it.
#pragma once

// clang-format off
#define VELT_USER_ARGS A(sessionToken, Text), A(apiKey, Text), A(apiUrl, Text)
#define VELT_POSTS_ARGS A(clubId, Text), A(limit, U32), A(cursor, OptText), A(apiKey, Text), A(apiUrl, Text), \
                        A(sessionToken, OptText)

#define VELT_COMMANDS(X) \
  X(wallet_has_wallet, wallet, sync, ()) \
  X(wallet_create, wallet, sync, (A(password, Text))) \
  X(wallet_import_private_key, wallet, sync, (A(keyHex, Text), A(password, Text))) \
  X(wallet_import_mnemonic, wallet, sync, (A(mnemonic, Text), A(password, Text), A(derivationPath, OptText))) \
  X(wallet_unlock, wallet, sync, (A(password, Text))) \
  X(wallet_try_auto_unlock, wallet, sync, ()) \
  X(wallet_lock, wallet, sync, ()) \
  X(wallet_is_unlocked, wallet, sync, ()) \
  X(wallet_get_address, wallet, sync, ()) \
  X(wallet_sign_hash, wallet, sync, (A(hashHex, Text))) \
  X(wallet_sign_message, wallet, sync, (A(message, Text))) \
  X(wallet_change_password, wallet, sync, (A(currentPassword, Text), A(newPassword, Text))) \
  X(wallet_remove, wallet, sync, ()) \
  X(download_game, download, async, (A(onProgress, Channel), A(gameId, Text), A(url, Text), A(version, Text), \
    A(sha256, Text), A(launchPath, Text), A(installRoot, OptText), A(folderName, OptText))) \
  X(install_game_manifest, manifest_install, async, (A(onProgress, Channel), A(gameId, Text), A(manifestUrl, Text), \
    A(launchPath, Text), A(installRoot, OptText), A(folderName, OptText))) \
  X(control_download, download, sync, (A(gameId, Text), A(action, Text))) \
  X(available_disk_space, download, sync, (A(path, Text))) \
  X(launch_game, lib, sync, (A(path, Text), A(gameId, OptText), A(ownedDlcKeys, OptTextList))) \
  X(scan_games_in_folder, lib, sync, (A(folderPath, Text))) \
  X(quarn_node_status, quarn_node, sync, ()) \
  X(quarn_node_logs, quarn_node, sync, ()) \
  X(media_server_status, media_server, sync, ()) \
  X(fetch_ormix_user, lib, async, (VELT_USER_ARGS)) \
  X(fetch_user_zt, lib, async, (VELT_USER_ARGS)) \
  X(fetch_user_zt_transactions, lib, async, (VELT_USER_ARGS, A(page, U32), A(limit, U32))) \
  X(fetch_vexhall_club_posts, lib, async, (VELT_POSTS_ARGS)) \
  X(fetch_vexhall_hot_posts, lib, async, (VELT_POSTS_ARGS))
// clang-format on

namespace velt::lib::cmd {

// The command names, for bind(): a name that is not in the list does not compile.
#define VELT_COMMAND_NAME(name, owner, run, args) inline constexpr const char* name = #name;
VELT_COMMANDS(VELT_COMMAND_NAME)
#undef VELT_COMMAND_NAME

}  // namespace velt::lib::cmd
