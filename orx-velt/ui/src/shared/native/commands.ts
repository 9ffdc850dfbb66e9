// The names of the desktop program's native commands, in the order of the
// program's one command list (orx-velt/src/lib/commands.h); commands.test.ts
// checks that the two agree and that every command the UI calls is one of
// them. The shell's own plugin commands ("plugin:<plugin>|<command>") are
// outside that list.

export const COMMANDS = [
  "wallet_has_wallet",
  "wallet_create",
  "wallet_import_private_key",
  "wallet_import_mnemonic",
  "wallet_unlock",
  "wallet_try_auto_unlock",
  "wallet_lock",
  "wallet_is_unlocked",
  "wallet_get_address",
  "wallet_sign_hash",
  "wallet_sign_message",
  "wallet_change_password",
  "wallet_remove",
  "download_game",
  "install_game_manifest",
  "control_download",
  "available_disk_space",
  "launch_game",
  "scan_games_in_folder",
  "quarn_node_status",
  "quarn_node_logs",
  "media_server_status",
  "fetch_ormix_user",
  "fetch_user_zt",
  "fetch_user_zt_transactions",
  "fetch_vexhall_club_posts",
  "fetch_vexhall_hot_posts",
] as const;

export type CommandName = (typeof COMMANDS)[number];

/** A command of one of the shell's plugins, e.g. "plugin:dialog|open". */
export type PluginCommand = `plugin:${string}|${string}`;
