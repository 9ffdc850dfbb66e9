// The loopback stand-ins (standins.mjs) over TLS for the desktop program's
// window check (orx-velt/src/desktop/desktop_xvfb_test.sh): it writes the
// program's settings file with their addresses and serves until it gets
// SIGTERM or SIGINT, or the process that started it ends. The player of the sign-in
// (player@example.test) is an administrator here, so that one sign-in
// reaches the administration pages too, and has written one message to its
// friend, so that the chat shows a message with its menu. The club of the
// game "Star Runner" has a post of the friend, and the player is no member of
// it (its page offers Join Club). Each mutation and action the UI makes is
// written out as a line "mutation FUNCTION" (or "action FUNCTION").
// Usage: node serve-standins.mjs DIST_DIR CERT_PEM KEY_PEM SETTINGS_FILE
import fs from "node:fs";
import path from "node:path";
import { startStandIns } from "./standins.mjs";

const [distDir, certFile, keyFile, settingsFile] = process.argv.slice(2);
if (!settingsFile) {
  console.error("usage: node serve-standins.mjs DIST_DIR CERT_PEM KEY_PEM SETTINGS_FILE");
  process.exit(2);
}
const svc = await startStandIns({
  distDir: path.resolve(distDir),
  tls: { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
  onCall: (kind, fn) => console.log(`${kind} ${fn}`),
});
svc.state.sessions.get("sess-valid").profile.role = "admin";
svc.state.messages.push({ _id: "m1", conversationId: "c1", _creationTime: Date.now() - 60_000, senderId: "p1", body: "Hello from the player", attachments: [], reactions: [] });
svc.state.posts.push({ id: "post1", clubId: "club1", threadId: "t1", title: "Patch notes", content: "The friend's post", createdAt: Date.now() - 60_000, media: [], ogData: [], author: { id: "p2", nickname: "Friend" }, likes: new Set(), comments: [] });
svc.state.answers.set("club:getMyClubRole", () => null);

const c = svc.config;
const settings = { backendUrl: c.backendUrl, authBase: c.authBase, assetBase: c.assetBase, rpcUrl: c.rpcUrl };
fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
fs.writeFileSync(`${settingsFile}.tmp`, JSON.stringify(settings) + "\n");
fs.renameSync(`${settingsFile}.tmp`, settingsFile);
console.log(`serving ${c.backendUrl}`);

const stop = () => {
  svc.close();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
const parent = process.ppid;
setInterval(() => process.ppid !== parent && stop(), 500).unref();
