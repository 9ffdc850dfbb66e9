// Stand-in fixtures for the account, social, community, developer and admin
// functions of the hosted backend, and a loopback stand-in of the
// marketplace REST API. They keep what the UI sent in `state` and answer
// from small fixtures; nothing else is emulated.

import { page } from "./backend-table.mjs";
const fail = (message) => Object.assign(new Error(message), { backend: true });

export const MARKET_TOKEN = "market-test-token";
const E18 = 10n ** 18n;
const units = (n) => (BigInt(n) * E18).toString();

export function extendBackend(state, queries, mutations, base, games) {
  const me = (u) => u?.profile._id;
  const profiles = () => [...state.sessions.values()].map((s) => s.profile);
  state.conversations = new Map([["c1", { _id: "c1", participantA: "p1", participantB: "p2", lastReadAtA: 0, lastReadAtB: 0 }]]);
  state.messages = [];
  state.posts = [];
  state.uploads = new Map();
  let seq = 0;
  const now = () => Date.now() + seq++; // strictly increasing times
  const other = (c, id) => (c.participantA === id ? c.participantB : c.participantA);
  const club = { id: "club1", name: "Star Runner Club", category: "13", clubAvatarUrl: "covers/1.png", clubBannerUrls: ["banners/1.png"], clubLevel: 3, clubLevelName: "Blaze", isOfficial: true, memberCount: 1500, hotScore: 9, engagementScore: 4, gameSlug: "star-runner", genres: ["Action", "RPG"], isJoined: true };
  const postView = (p, u) => ({
    ...p, clubName: club.name, club: { id: club.id, name: club.name, category: "13", clubAvatarUrl: club.clubAvatarUrl },
    statistics: { likeCount: p.likes.size, commentCount: p.comments.length }, isLikedByUser: !!u && p.likes.has(me(u)), recentLikers: [...p.likes].map((id) => ({ id, nickname: id })),
  });
  const editorGame = {
    _id: "dg1", title: "Dev Quest", slug: "dev-quest", status: "draft", price: 999, platforms: { windows: true }, shortDescription: "A developer's game.", description: "Long description.",
    developer: "Dev Studio", publisher: "Dev Studio", genres: ["Indie"], thumbnailUrl: "covers/2.png", media: [], builds: [],
    completeness: { hasThumbnail: true, hasWindowsBuild: false, hasMacosBuild: false, hasAndroidDelivery: false, hasIosDelivery: false, buildsRequired: true, coreComplete: false },
  };
  /** A user of the friends, requests, search and blocked lists. */
  const listed = (p, relationship) => ({ _id: p._id, nickname: p.nickname, identifier: p.identifier, avatarUrl: p.avatarUrl ?? null, relationship });
  const uploadUrl = (key) => ({ uploadUrl: `${base}/upload/${encodeURIComponent(key)}`, storageKey: key, publicUrl: `${base}/assets-store/${key}` });

  Object.assign(queries, {
    "users:getMe": (_a, u) => (u ? { nickname: u.profile.nickname, bio: u.profile.bio ?? "", location: "", website: "", languagePreference: "", avatarUrl: u.profile.avatarUrl, nicknameChangedAt: u.profile.nicknameChangedAt, walletAddress: u.profile.walletAddress } : null),
    "purchases:listMyPurchases": (a, u) => page(u ? [{ orderId: "ord-1", purchasedAt: Date.now() - 8 * 86_400_000, gameName: "Star Runner", thumbnailUrl: "covers/1.png", pricePaid: 1999, platforms: { windows: true, macos: true }, platform: null, refundStatus: "pending" }] : [], a),
    "refunds:getPurchaseDetail": () => ({ gameName: "Star Runner", orderId: "ord-1", purchasedAt: Date.now() - 86_400_000, platform: null, pricePaid: 1999, playtimeSeconds: 3600, payment: { method: "ormix", status: "paid", txHash: "0x" + "ab".repeat(32) }, eligible: true }),
    "wishlists:listMyWishlist": (_a, u) => (u ? games.slice(2, 4) : []),
    // friends and chat
    "friends:listFriends": (_a, u) => profiles().filter((p) => u && p._id !== me(u) && ["p1", "p2"].includes(p._id) && ["p1", "p2"].includes(me(u))).map((p) => ({ ...listed(p, { status: "friends", friendshipId: "f1" }), presenceStatus: "online", friendshipId: "f1" })),
    "friends:listIncomingRequests": () => [],
    "friends:searchUsers": (a) => profiles().filter((p) => p.nickname.toLowerCase().includes(a.searchQuery.toLowerCase())).map((p) => listed(p, { status: "none" })),
    "friends:listBlockedUsers": (a) => page([], a),
    "chat:listConversations": (_a, u) => [...state.conversations.values()].filter((c) => u && [c.participantA, c.participantB].includes(me(u))).map((c) => {
      const mine = state.messages.filter((m) => m.conversationId === c._id);
      const read = c.participantA === me(u) ? c.lastReadAtA : c.lastReadAtB;
      return { _id: c._id, friendId: other(c, me(u)), lastMessagePreview: mine.at(-1)?.body ?? "", unreadCount: mine.filter((m) => m.senderId !== me(u) && m._creationTime > read).length };
    }),
    "chat:getUnreadCount": (a, u) => queries["chat:listConversations"](a, u).reduce((s, c) => s + c.unreadCount, 0),
    "chat:getConversation": (a) => state.conversations.get(a.conversationId) ?? null,
    "chat:listMessages": (a) => page(state.messages.filter((m) => m.conversationId === a.conversationId).slice().reverse(), a),
    // No unread message to tell (the table's notice shows in checks-views.mjs).
    "chat:getLatestUnreadNotification": () => null,
    "club:listJoinedChatClubs": () => [],
    "userPreferences:getMyPreferences": () => ({}),
    // community
    "club:listGameClubs": () => [club],
    "club:listClubsByIds": (a) => (a.clubIds.includes("club1") ? [club] : []),
    "club:getMyClubRole": (a, u) => (u && a.clubId === "club1" ? 2 : null),
    "club:getWritableThreads": (a, u) => (u ? { role: 2, threads: [{ id: "t1", name: "General" }] } : null),
    "club:getClub": (a) => (a.clubId === "club1" ? { name: club.name, level: 3, levelName: "Blaze", owner: { nickname: "Owner" }, isJoinApprovalRequired: false } : null),
    "post:paginateNewClubPosts": (a, u) => page(state.posts.slice().reverse().map((p) => postView(p, u)), a),
    "post:paginatePopularClubPosts": (a, u) => page(state.posts.map((p) => postView(p, u)), a),
    "post:paginateJoinedClubPosts": (a, u) => page(state.posts.map((p) => postView(p, u)), a),
    "post:getClubNewPosts": (a, u) => page(state.posts.filter((p) => p.clubId === a.clubId).reverse().map((p) => postView(p, u)), a),
    "post:getPostDetail": (a, u) => { const p = state.posts.find((x) => x.id === a.postId); return p ? { ...postView(p, u), thread: { name: "General" }, allowComments: "open", canComment: !!u, isBookmarked: false } : null; },
    "post:getPostComments": (a) => page(state.posts.find((x) => x.id === a.postId)?.comments ?? [], a),
    "post:getCommentReplies": (a) => page([], a),
    "post:getMentionCandidates": () => profiles().map((p) => ({ profileId: p._id, nickname: p.nickname, avatarUrl: p.avatarUrl ?? null })),
    // developer and admin
    "games:getGameDetail": ((orig) => (a, u) => { const d = orig(a, u); return d && a.slug === "star-runner" ? { ...d, communityId: "club1" } : d; })(queries["games:getGameDetail"]),
    "games:getGame": ((orig) => (a, u) => (a.gameId === "dg1" ? editorGame : orig(a, u)))(queries["games:getGame"]),
    "achievements:listForGame": () => [],
    "dlc:listForGame": () => [],
    "developers:getMyDeveloperRequest": () => null,
    "developerAnalytics:getDeveloperStats": () => ({ summary: { totalRevenue: 12345, totalSales: 3, totalDownloads: 10, totalWishlists: 4, playtime: 7200 }, statusCounts: { approved: 1, pending_review: 0, draft: 1, rejected: 0 }, games: [{ gameId: "dg1", title: "Dev Quest", status: "draft", price: 999, revenue: 12345, purchases: 3, downloads: 10, wishlists: 4, playtimeSeconds: 7200 }] }),
    "games:getMyGamesPaginated": (a) => page([{ ...editorGame, _creationTime: Date.UTC(2026, 0, 5), missing: ["Windows build"] }], a),
    "apiTokens:listApiTokens": () => [],
    "adminAnalytics:getAdminStats": () => ({ games: { approved: 5, total: 7, pending_review: 1, draft: 1, rejected: 0 }, revenue: { total: 1234567, sales: 42 }, users: { total: 120, developers: 4 } }),
    "games:listPendingReview": (a) => page([{ _id: "dg1", title: "Dev Quest", developer: "Dev Studio", _creationTime: Date.now() }], a),
    "games:adminListGames": (a) => page(games.map((g) => ({ ...g, developer: "Test Studio", status: "approved", _creationTime: Date.UTC(2025, 0, 10) })), a),
  });

  Object.assign(mutations, {
    "users:updateProfile": ((orig) => (a, u) => { if (u && a.nickname) (u.profile.nickname = a.nickname, (u.profile.nicknameChangedAt = Date.now())); if (u && "bio" in a) u.profile.bio = a.bio; return orig(a, u); })(mutations["users:updateProfile"]),
    "chat:getOrCreateConversation": () => "c1",
    "chat:sendMessage": (a, u) => { const m = { _id: `m${state.messages.length + 1}`, conversationId: a.conversationId, _creationTime: now(), senderId: me(u), body: a.body, attachments: a.attachments, replyTo: a.replyTo, reactions: [] }; state.messages.push(m); return m._id; },
    "chat:markAsRead": (a, u) => { const c = state.conversations.get(a.conversationId); if (c && u) c[c.participantA === me(u) ? "lastReadAtA" : "lastReadAtB"] = now(); return null; },
    "chat:addReaction": (a, u) => { const m = state.messages.find((x) => x._id === a.messageId); m?.reactions.push({ emoji: a.emoji, profileId: me(u) }); return null; },
    "chat:removeReaction": (a, u) => { const m = state.messages.find((x) => x._id === a.messageId); if (m) m.reactions = m.reactions.filter((r) => !(r.emoji === a.emoji && r.profileId === me(u))); return null; },
    "chat:deleteMessage": (a, u) => { const m = state.messages.find((x) => x._id === a.messageId); if (!m || m.senderId !== me(u)) throw fail("Cannot delete this message"); m.deletedAt = Date.now(); return null; },
    "presence:heartbeat": () => null,
    "presence:setStatus": () => null,
    "post:createPost": (a, u) => { const p = { id: `post${state.posts.length + 1}`, clubId: a.clubId, threadId: a.threadId, title: a.title, content: a.content, createdAt: Date.now(), media: a.media ?? [], ogData: a.ogData ?? [], author: { id: me(u), nickname: u.profile.nickname }, likes: new Set(), comments: [] }; state.posts.push(p); return p.id; },
    "post:togglePostLike": (a, u) => { const p = state.posts.find((x) => x.id === a.postId); if (!p) throw fail("Post not found"); p.likes.has(me(u)) ? p.likes.delete(me(u)) : p.likes.add(me(u)); return { isLiked: p.likes.has(me(u)), likeCount: p.likes.size }; },
    "post:recordPostView": () => null,
    "post:addComment": (a, u) => { const p = state.posts.find((x) => x.id === a.postId); p.comments.unshift({ id: `cm${p.comments.length + 1}`, author: { id: me(u), nickname: u.profile.nickname }, content: a.content, mentions: a.mentions, media: a.media, likeCount: 0, isLiked: false, replyCount: 0, createdAt: Date.now() }); return null; },
    "storage:getBuildUploadUrl": (a) => uploadUrl(`builds/${a.gameId}/${a.platform}/${a.version}/${a.fileName}`),
    "storage:getDmAttachmentUploadUrl": (a) => uploadUrl(`dm/${a.fileName}`),
    "storage:getPostMediaUploadUrl": (a) => uploadUrl(`posts/${a.fileName}`),
    "storage:getProfileImageUploadUrl": (a) => uploadUrl(`profiles/${a.kind}/${a.fileName}`),
    "games:addBuild": (a) => {
      editorGame.builds.push({ _id: `b${editorGame.builds.length + 1}`, platform: a.platform, dlcId: a.dlcId ?? null, isCurrent: true, version: a.version, distribution: a.distribution, fileSize: a.fileSize, installSize: a.installSize, launchPath: a.launchPath, sha256: a.sha256, _creationTime: Date.now() });
      return null;
    },
  });
}

/** The marketplace REST API: GET only, bearer token required. */
export function marketHandler(state) {
  const now = Date.now();
  const seller = "0x5e11e7000000000000000000000000000000a11c";
  const auctions = Array.from({ length: 14 }, (_, i) => ({
    auctionIdx: i + 1, nftCA: "0x" + "c1".repeat(20), tokenId: String(100 + i), address: seller,
    nft: { name: `Relic #${100 + i}`, image: "", address: seller }, collection: { name: "Ancient Relics", description: "Relics of the <b>old</b> world." },
    startingBid: units(100), highestBid: i === 6 ? units(160) : "0", bidders: i === 6 ? 2 : 0,
    expireAt: new Date(now + (i + 1) * 86_400_000).toISOString(), complete: false, createdAt: new Date(now - 86_400_000).toISOString(),
    biddings: i === 6 ? [
      { bidIdx: 1, bidder: "0xb1dde50000000000000000000000000000000001", price: units(150), withdraw: false, createdAt: new Date(now - 3_600_000).toISOString() },
      { bidIdx: 2, bidder: "0xb1dde50000000000000000000000000000000002", price: units(160), withdraw: false, createdAt: new Date(now - 60_000).toISOString() },
    ] : [],
  }));
  const ok = (result) => ({ resultCode: 0, message: "ok", result });
  return (url, req) => {
    state.marketRequests.push({ path: url.pathname, auth: req.headers.authorization ?? null });
    if (req.headers.authorization !== `Bearer ${MARKET_TOKEN}`) return [401, { resultCode: -401, message: "unauthorized" }];
    const p = url.pathname.replace(/^\/market/, "");
    let m;
    if (p === "/v2/auctions/progressing") {
      const pg = Number(url.searchParams.get("page") ?? 1), lim = Number(url.searchParams.get("limit") ?? 12);
      return [200, ok({ auctionCount: auctions.length, auctions: auctions.slice((pg - 1) * lim, pg * lim) })];
    }
    if ((m = p.match(/^\/v2\/auctions\/progressing\/(\d+)$/))) return [200, ok(auctions.find((a) => a.auctionIdx === Number(m[1])) ?? null)];
    if (p === "/v2/stat/auction/sales") return [200, ok({ nftSaleCount24: 12, nftSaleVolume24: units(3400), nftSaleCount168: 80, nftSaleVolume168: units(21000), priceChange24: 1.5 })];
    if (p === "/v2/stat/auction/weekly" || p === "/v2/stat/auction/current") return [200, ok(auctions.slice(0, 3).map((a) => ({ nftCA: a.nftCA, tokenId: a.tokenId, name: a.nft.name, image: "", price: a.startingBid, collection: a.collection })))];
    if (p === "/v2/land") return [200, ok({ totalAmount: 500, soldAmount: 120, totalVolume: 36000 })];
    if (p.startsWith("/v2/nfts/owned/") || p.startsWith("/v2/auctions/history/")) return [200, ok([])];
    return [404, { resultCode: -404, message: "not found" }];
  };
}
