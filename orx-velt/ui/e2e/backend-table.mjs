// The hosted backend's functions as the UI calls them, in one table: each
// one's kind (Q query, PQ paginated query, M mutation, A action) and, for
// every query, a stand-in answer made of the backend's records, each with
// the fields the backend gives. The loopback stand-in of the backend
// (standins.mjs) refuses a call of another kind, as the backend does, and
// answers a query that no stand-in of its own handles from here; the check
// that visits every view (checks-views.mjs) has the stand-in give all of
// these answers and finds them on the views.

/** A paginated answer of `list`: the page that the call's paginationOpts ask for. */
export const page = (list, args) => {
  const n = args.paginationOpts?.numItems ?? list.length;
  const start = Number(args.paginationOpts?.cursor ?? 0);
  return { page: list.slice(start, start + n), continueCursor: String(start + n), isDone: start + n >= list.length };
};

export const KINDS = {
  achievements: { addAchievement: "M", listBySlug: "Q", listForGame: "Q", listUnlockedForUser: "Q",
    removeAchievement: "M", reportUnlocks: "M", updateAchievement: "M" },
  adminAnalytics: { getAdminStats: "Q" },
  apiTokens: { createApiToken: "M", listApiTokens: "Q", revokeApiToken: "M" },
  chat: { addReaction: "M", removeReaction: "M", deleteMessage: "M", getConversation: "Q",
    getLatestUnreadNotification: "Q", getOrCreateConversation: "M", getUnreadCount: "Q", listConversations: "Q",
    listMessages: "PQ", markAsRead: "M", sendMessage: "M" },
  club: { createClubThread: "M", createGameClub: "M", getClub: "Q", getMyClubRole: "Q", getWritableThreads: "Q",
    joinClub: "M", listClubsByIds: "Q", listGameClubs: "Q", listJoinedChatClubs: "Q" },
  clubChat: { addReaction: "M", removeReaction: "M", deleteMessage: "M", listMessages: "PQ", markAsRead: "M",
    sendMessage: "M" },
  zt: { getUserZt: "A", listUserZtTransactions: "A" },
  developerAnalytics: { getDeveloperStats: "Q" },
  developers: { approveDeveloper: "M", denyDeveloper: "M", getMyDeveloperRequest: "Q", listDevelopers: "Q",
    requestDeveloper: "M" },
  dlc: { adminGetDlc: "Q", adminListDlc: "PQ", approveDlc: "M", claimFreeDlc: "M", createDlc: "M", deleteDlc: "M",
    submitDlcForReview: "M", getDlc: "Q", listForGame: "Q", listMyOwnedDlcKeys: "Q", listMyOwnedDlcPlatformRows: "Q",
    rejectDlc: "M", updateDlc: "M" },
  featuredGames: { addFeatured: "M", listFeatured: "Q", listFeaturedAdmin: "Q", removeFeatured: "M" },
  friends: { acceptRequest: "M", cancelRequest: "M", denyRequest: "M", denyAndBlock: "M", removeFriend: "M",
    blockUser: "M", unblockUser: "M", listBlockedUsers: "PQ", listFriends: "Q", listIncomingRequests: "Q",
    searchUsers: "Q", sendRequest: "M" },
  games: { addBuild: "M", addMedia: "M", adminListGames: "Q", approveGame: "M", browse: "PQ", createGame: "M",
    deleteGame: "M", getGame: "Q", getGameDetail: "Q", getMyGamesPaginated: "Q", listApproved: "PQ",
    listPendingReview: "PQ", rejectGame: "M", removeBuild: "M", removeGameImage: "M", removeGameThumbnail: "M",
    removeMedia: "M", reorderMedia: "M", setGameImage: "M", setGameThumbnail: "M", submitForReview: "M",
    updateApprovedGame: "M", updateGame: "M" },
  libraryEntries: { getPlayableInfo: "Q", getPlayableDlcInfo: "Q", recordInstalled: "M", recordDlcInstalled: "M",
    recordPlaySession: "M" },
  og: { fetchOgData: "A" },
  passwordResets: { verifyAndGetToken: "M" },
  payments: { createOrmixPaymentIntent: "M", confirmOrmixPayment: "A", failOrmixPayment: "M" },
  post: { addComment: "M", createPost: "M", getClubHotPosts: "PQ", getClubNewPosts: "PQ", getMyClubPosts: "PQ",
    getCommentReplies: "PQ", getMentionCandidates: "Q", getMyClubComments: "PQ", getPostComments: "PQ",
    getPostDetail: "Q", paginateJoinedClubPosts: "PQ", paginatePopularClubPosts: "PQ", paginateNewClubPosts: "PQ",
    recordPostView: "M", togglePostBookmark: "M", togglePostLike: "M", toggleCommentLike: "M", updatePost: "M" },
  presence: { heartbeat: "M", setStatus: "M" },
  promotedGames: { addPromoted: "M", removePromoted: "M", listPromoted: "Q", listPromotedAdmin: "Q" },
  purchases: { listMyLibrary: "PQ", listMyOwnedIds: "Q", listMyOwnedPlatformRows: "Q", listMyRefundedGameIds: "Q",
    listMyPurchases: "PQ", listUserGameCollection: "Q", purchaseGame: "M" },
  refunds: { getPurchaseDetail: "Q", getRefundRequest: "Q", listRefundRequests: "PQ", markRefundCompleted: "M",
    requestRefund: "M", reviewRefundRequest: "M" },
  storage: { deleteObject: "A", getAchievementThumbnailUploadUrl: "A", getMediaUploadUrl: "A",
    getThumbnailUploadUrl: "A", getBuildUploadUrl: "A", getDmAttachmentUploadUrl: "A", getGameImageUploadUrl: "A",
    getPostMediaUploadUrl: "A", getProfileImageUploadUrl: "A" },
  tokens: { getPriceBySymbol: "Q" },
  topGames: { topFreeDownloaded: "PQ", topMobile: "PQ", topSelling: "PQ", topWishlisted: "PQ" },
  userPreferences: { getMyPreferences: "Q", updatePreferences: "M" },
  users: { getAuthorInfo: "Q", getMe: "Q", getSessionUser: "Q", updateProfile: "M" },
  wishlists: { listMyWishlist: "Q", listMyWishlistIds: "Q", removeFromWishlist: "M", toggleWishlist: "M" },
};

const CALL_KIND = { Q: "query", PQ: "query", M: "mutation", A: "action" };

/**
 * Why the backend refuses the call of `fn` ("module:function") made as
 * `kind` ("query", "mutation" or "action"), or null when it takes it.
 */
export function refusal(fn, kind) {
  const [mod, name] = fn.split(":");
  const k = KINDS[mod]?.[name];
  if (!k) return `Could not find public function for '${fn}'`;
  const want = CALL_KIND[k];
  return want === kind ? null : `Trying to execute ${fn} as ${kind}, but it is defined as ${want}`;
}

const at = (y, m, d) => Date.UTC(y, m - 1, d, 12);

/**
 * An answer for every query of the table ("module:function" -> value, or a
 * function of the call's arguments), each a record of the backend with the
 * fields it gives and no others; `assets` is the asset store's address (for
 * the addresses of pictures). The user is Tabler, an admin (so every page
 * opens), whose friend Mira Vale has sent a message that mentions them.
 */
export function tableAnswers(assets) {
  const png = (name) => `${assets}/pictures/${name}.png`;
  // A game summary: what the lists of games give for each.
  const game = {
    _id: "tg1", slug: "table-quest", title: "Table Quest", shortDescription: "A quest across the table.", thumbnailUrl: "covers/table.png",
    bannerImageUrl: "banners/table.png", genres: ["Strategy", "Board"], platforms: { windows: true, macos: true }, price: 1499, originalPrice: 2999,
    releaseStatus: "released", releaseDate: "2025-06-01", earlyAccess: false,
  };
  const media = [{ _id: "tme1", kind: "image", storageKey: "shots/table-1.png", order: 0 }];
  // An achievement as the game's page reads it, and as the game's editor does (with its key).
  const achievement = { _id: "ta1", name: "First Table", reward: "5 points", description: "Sit at your first table.", thumbnailUrl: "badges/first.png" };
  const editorAchievement = { ...achievement, key: "first_table" };
  // An add-on as the game's page lists it, and as the game's editor does.
  const addOn = { _id: "td1", title: "Table Expansion", slug: "table-expansion", price: 499, originalPrice: 999, ormixPrice: 20, shortDescription: "More tables.", hasWindowsBuild: true, hasMacosBuild: false };
  const editorAddOn = { _id: "td1", title: "Table Expansion", key: "table-expansion", status: "approved", consumable: false, price: 499, ormixPrice: 20, shortDescription: "More tables.", rejectionReason: "" };
  // A build as the playable info gives it, and the builds of the game's record (the game's own and an add-on's).
  const build = { version: "2.0.0", fileSize: 2 * 1024 * 1024, installSize: 6 * 1024 * 1024, sha256: "cd".repeat(32), launchPath: "TableQuest.exe", distribution: { kind: "hosted", storageKey: "builds/table-quest-2.0.0.zip" } };
  const builds = [
    { _id: "tb1", platform: "windows", dlcId: null, isCurrent: true, ...build, _creationTime: at(2026, 1, 15) },
    {
      _id: "tb2", platform: "windows", dlcId: "td1", isCurrent: true, version: "1.1.0", fileSize: 1024 * 1024, installSize: 3 * 1024 * 1024, sha256: "ef".repeat(32),
      launchPath: "TableExpansion.exe", distribution: { kind: "hosted", storageKey: "builds/table-expansion-1.1.0.zip" }, _creationTime: at(2026, 2, 1),
    },
  ];
  // Users of the lists: {_id, nickname, identifier, avatarUrl, relationship}.
  const user = (id, nickname, identifier, relationship) => ({ _id: id, nickname, identifier, avatarUrl: png(identifier), relationship });
  const mira = user("pm", "Mira Vale", "mira", { status: "friends", friendshipId: "fr1" });
  const author = { id: "pm", nickname: "Mira Vale", avatarUrl: png("mira") };
  const club = {
    id: "tcl", name: "Table Club", category: "13", clubAvatarUrl: "clubs/table.png", clubBannerUrls: ["banners/table.png"], clubLevel: 4, clubLevelName: "Flare",
    isOfficial: true, memberCount: 4200, hotScore: 5, engagementScore: 3, gameSlug: "table-quest", genres: ["Strategy"], isJoined: false,
  };
  // A post of the pages of posts.
  const post = (id, title, content, likeCount, createdAt) => ({
    id, clubId: "tcl", clubName: "Table Club", club: { id: "tcl", name: "Table Club", category: "13", clubAvatarUrl: "clubs/table.png" }, author,
    title, content, createdAt, media: [], ogData: [], statistics: { likeCount, commentCount: 1 }, isLikedByUser: false, recentLikers: [author],
  });
  const opening = post("tp1", "Opening moves that win", "Start in the corner.", 7, at(2026, 3, 1));
  const comment = { id: "tcm1", author, content: "Corners are the best start.", mentions: [], media: [], likeCount: 2, isLiked: false, replyCount: 0, createdAt: at(2026, 3, 2) };
  // A direct message; a club chat's also names its sender.
  const message = { _id: "tm1", _creationTime: at(2026, 3, 3), senderId: "pm", body: "See you at the table", reactions: [{ emoji: "👍", profileId: "pt" }], attachments: [] };
  const refund = {
    refundRequestId: "rr1", requestedAt: at(2026, 2, 10), user: "pt", gameName: "Table Quest", reason: "not_as_expected", reasonDetail: "", playtimeSecondsAtRequest: 1800,
    status: "pending", requesterNickname: "Rae Requester", requesterEmail: "rae@example.test", purchasedAt: at(2026, 2, 1),
    payment: { currency: "usd", amount: 1499, method: "card", txHash: "", gatewayTransactionId: "gw-1" },
  };
  // The game's record: the game form's fields with its state, images, media, builds and completeness.
  const editorGame = {
    _id: "tg1", title: "Table Quest", slug: "table-quest", shortDescription: "A quest across the table.", description: "Every table is a world.", developer: "Tabletop Studio",
    publisher: "Tabletop Press", genres: ["Strategy", "Board"], tags: ["Turn-Based"], contentRating: "7", languages: { audio: ["English"], text: ["English", "Norwegian"] },
    copyright: "© Tabletop Studio", releaseStatus: "released", releaseDate: "2025-06-01", earlyAccess: false, price: 1499, originalPrice: 2999, ormixPrice: 75,
    platforms: { windows: true, macos: true }, systemRequirements: { windows: { minimum: { os: "Windows 10", memory: "4 GB" } } }, communityId: "tcl",
    status: "approved", rejectionReason: "", thumbnailUrl: "covers/table.png", logoUrl: "logos/table.png", bannerImageUrl: "banners/table.png", media, builds,
    completeness: { hasThumbnail: true, hasWindowsBuild: true, hasMacosBuild: false, hasAndroidDelivery: false, hasIosDelivery: false, buildsRequired: true, coreComplete: true },
  };
  const paged = (list) => (args) => page(list, args);
  return {
    "achievements:listBySlug": [achievement],
    "achievements:listForGame": [editorAchievement],
    "achievements:listUnlockedForUser": ["ta1"],
    "adminAnalytics:getAdminStats": { games: { approved: 11, total: 14, pending_review: 2, draft: 1, rejected: 0 }, revenue: { total: 7654321, sales: 77 }, users: { total: 900, developers: 12 } },
    "apiTokens:listApiTokens": [
      { _id: "tk1", label: "Build machine", _creationTime: at(2026, 1, 5), lastUsedAt: at(2026, 2, 7) },
      { _id: "tk2", label: "Old laptop", _creationTime: at(2025, 11, 3), revokedAt: at(2025, 12, 24) },
    ],
    "chat:getConversation": { participantA: "pt", participantB: "pm", lastReadAtA: at(2026, 3, 3), lastReadAtB: 0 },
    "chat:getLatestUnreadNotification": { _id: "tn1", conversationId: "tcv1", kind: "chat_mention", senderNickname: "Mira Vale", senderIdentifier: "mira", senderAvatarUrl: png("mira") },
    "chat:getUnreadCount": 2,
    "chat:listConversations": [{ _id: "tcv1", friendId: "pm", lastMessagePreview: "See you at the table", unreadCount: 2 }],
    "chat:listMessages": paged([message]),
    "club:getClub": { name: "Table Club", level: 4, levelName: "Flare", owner: { nickname: "Mira Vale" }, isJoinApprovalRequired: true },
    "club:getMyClubRole": 2,
    "club:getWritableThreads": { role: 2, threads: [{ id: "th1", name: "Strategy" }] },
    "club:listClubsByIds": [club],
    "club:listGameClubs": [club],
    "club:listJoinedChatClubs": [{ _id: "tcl", name: "Table Club", clubAvatarUrl: "clubs/table.png", memberCount: 42, role: 3 }],
    "clubChat:listMessages": paged([{ ...message, _id: "tm2", senderNickname: "Mira Vale", body: "Welcome to the club table" }]),
    "developerAnalytics:getDeveloperStats": {
      summary: { totalRevenue: 449700, totalSales: 300, totalDownloads: 45, totalWishlists: 60, playtime: 36000 },
      statusCounts: { approved: 1, pending_review: 0, draft: 0, rejected: 0 },
      games: [{ gameId: "tg1", title: "Table Quest", thumbnailUrl: "covers/table.png", status: "approved", price: 1499, revenue: 449700, purchases: 300, downloads: 45, wishlists: 60, playtimeSeconds: 36000 }],
    },
    "developers:getMyDeveloperRequest": { status: "approved" },
    "developers:listDevelopers": [{ _id: "dr1", requester: { nickname: "Nia Forge", email: "nia@example.test" }, organizationName: "Forge Works", country: "Norway", status: "pending", requestedAt: at(2026, 3, 9) }],
    "dlc:adminGetDlc": { ...editorAddOn, status: "pending_review", description: "Four new tables.", builds: [] },
    "dlc:adminListDlc": paged([{ _id: "td1", title: "Table Expansion", gameTitle: "Table Quest", price: 499, status: "pending_review" }]),
    "dlc:getDlc": { title: "Table Expansion", price: 499, originalPrice: 999, ormixPrice: 20, hasWindowsBuild: true, hasMacosBuild: false },
    "dlc:listForGame": [editorAddOn],
    "dlc:listMyOwnedDlcKeys": ["table-expansion"],
    "dlc:listMyOwnedDlcPlatformRows": [{ dlcId: "td1", platform: "windows" }],
    "featuredGames:listFeatured": [{ featuredId: "tf1", game }],
    "featuredGames:listFeaturedAdmin": [{ ...game, developer: "Tabletop Studio", addedAt: at(2026, 2, 14) }],
    "friends:listBlockedUsers": paged([user("pb", "Bram Block", "bram", { status: "blocked" })]),
    "friends:listFriends": [{ ...mira, presenceStatus: "online", friendshipId: "fr1" }],
    "friends:listIncomingRequests": [{ ...user("pq", "Quinn Ask", "quinn", { status: "pending_received", friendshipId: "fr2" }), friendshipId: "fr2" }],
    "friends:searchUsers": [user("ps", "Sol Seek", "sol", { status: "none" })],
    "games:adminListGames": (args) => page([{ ...game, developer: "Tabletop Studio", status: "approved", downloads: 45, _creationTime: at(2025, 5, 20) }], args),
    "games:browse": paged([game]),
    "games:getGame": editorGame,
    "games:getGameDetail": {
      ...game, logoUrl: "logos/table.png", contentRating: "PEGI 7", description: "Every table is a world.", tags: ["Turn-Based"], copyright: "© Tabletop Studio", media,
      achievements: [achievement], dlc: [addOn], systemRequirements: { windows: { minimum: { os: "Windows 10", memory: "4 GB" } } },
      languages: { audio: ["English"], text: ["English", "Norwegian"] }, ormixPrice: 75, wishlisted: false, purchased: true, developer: "Tabletop Studio", publisher: "Tabletop Press",
      communityId: "tcl",
    },
    "games:getMyGamesPaginated": (args) => page([{ ...game, status: "approved", missing: [], _creationTime: at(2025, 5, 20), communityId: "tcl" }], args),
    "games:listApproved": paged([game]),
    "games:listPendingReview": paged([{ _id: "tg2", title: "Pending Pieces", developer: "Forge Works", thumbnailUrl: "covers/pending.png", _creationTime: at(2026, 3, 1) }]),
    "libraryEntries:getPlayableDlcInfo": { build: null, install: null },
    "libraryEntries:getPlayableInfo": { build, install: { installed: true, installedVersion: "2.0.0", launchCommand: "C:\\games\\table-quest\\TableQuest.exe", playtimeSeconds: 5400, lastPlayedAt: at(2026, 3, 1) } },
    "post:getClubHotPosts": paged([opening]),
    "post:getClubNewPosts": paged([opening]),
    "post:getCommentReplies": paged([]),
    "post:getMentionCandidates": [{ profileId: "pm", nickname: "Mira Vale", avatarUrl: png("mira") }],
    "post:getMyClubComments": paged([{ id: "tmc1", isReply: false, post: { title: "Opening moves that win", contentSnippet: "Start in the corner.", author }, content: "My first comment", likeCount: 1, replyCount: 0, createdAt: at(2026, 3, 2) }]),
    "post:getMyClubPosts": paged([{ ...post("tp2", "My table report", "It went well.", 2, at(2026, 3, 4)), author: { id: "pt", nickname: "Tabler", avatarUrl: png("tabler") }, recentLikers: [author] }]),
    "post:getPostComments": paged([comment]),
    "post:getPostDetail": { ...opening, thread: { name: "Strategy" }, isOfficial: true, isBookmarked: false, allowComments: "open", canComment: true },
    "post:paginateJoinedClubPosts": paged([opening]),
    "post:paginateNewClubPosts": paged([opening]),
    "post:paginatePopularClubPosts": paged([opening]),
    "promotedGames:listPromoted": [{ promotedId: "tpr1", game }],
    "promotedGames:listPromotedAdmin": [{ ...game, developer: "Tabletop Studio", addedAt: at(2026, 2, 20) }],
    "purchases:listMyLibrary": paged([game]),
    "purchases:listMyOwnedIds": ["tg1"],
    "purchases:listMyOwnedPlatformRows": [{ gameId: "tg1", platform: null }],
    "purchases:listMyPurchases": paged([{ orderId: "ord-t1", purchasedAt: at(2026, 1, 20), gameName: "Table Quest", thumbnailUrl: "covers/table.png", pricePaid: 1499, platforms: game.platforms, platform: null, refundStatus: "approved" }]),
    "purchases:listMyRefundedGameIds": [],
    "purchases:listUserGameCollection": { allowed: true, games: [{ _id: "tg1", slug: "table-quest", title: "Table Quest", thumbnailUrl: "covers/table.png" }] },
    "refunds:getPurchaseDetail": { gameName: "Table Quest", orderId: "ord-t1", thumbnailUrl: "covers/table.png", purchasedAt: at(2026, 1, 20), platform: null, pricePaid: 1499, playtimeSeconds: 5400, payment: { method: "card", status: "paid", gatewayReceiptUrl: "https://receipts.example.test/r1" }, eligible: false, ineligibleReason: "too_much_playtime" },
    "refunds:getRefundRequest": refund,
    "refunds:listRefundRequests": paged([refund]),
    "tokens:getPriceBySymbol": (args) => ({ tokenAddress: "0x1111111111111111111111111111111111111111", symbol: args.symbol, usdPrice: args.symbol === "POL" ? 0.25 : 0.12345, usdPriceFormatted: "$0.12", usdPriceChange24h: 1.5, fetchedAt: at(2026, 3, 3) }),
    "topGames:topFreeDownloaded": paged([{ ...game, _id: "tg3", slug: "free-table", title: "Free Table", price: 0, originalPrice: undefined, count: 9 }]),
    "topGames:topMobile": paged([{ ...game, _id: "tg4", slug: "pocket-table", title: "Pocket Table", platforms: { android: true }, count: 3 }]),
    "topGames:topSelling": paged([{ ...game, count: 300 }]),
    "topGames:topWishlisted": paged([{ ...game, count: 60 }]),
    "userPreferences:getMyPreferences": { friendRequestPolicy: "nobody", doNotDisturb: true, allowProfileView: "friend", allowPostViewOnProfile: "private", allowGameCollectionViewed: "friends" },
    "users:getAuthorInfo": { nickname: "Mira Vale", identifier: "mira", avatarUrl: png("mira"), bio: "Plays every table.", location: "Bergen", officialAt: at(2025, 1, 1), isOwner: false, canViewGameCollection: true, relationship: { status: "friends", friendshipId: "fr1" } },
    "users:getMe": { nickname: "Tabler", bio: "Sits at every table.", location: "Oslo", website: "https://tabler.example.test", languagePreference: "English", avatarUrl: png("tabler"), backgroundUrl: png("tabler-cover"), nicknameChangedAt: at(2025, 1, 1), walletAddress: null },
    "users:getSessionUser": { betterAuthUserId: "ut", email: "tabler@example.test", profile: { _id: "pt", nickname: "Tabler", avatarUrl: png("tabler"), walletAddress: null, identifier: "tabler", role: "admin", nicknameChangedAt: at(2025, 1, 1) } },
    "wishlists:listMyWishlist": [game],
    "wishlists:listMyWishlistIds": ["tg1"],
  };
}

const isRecord = (v) => typeof v === "object" && v !== null && !Array.isArray(v);

/** A record like `r` without its id (`_id` or `id`, else its first field). */
function withoutId(r) {
  const key = "_id" in r ? "_id" : "id" in r ? "id" : Object.keys(r)[0];
  const { [key]: _gone, ...rest } = r;
  return rest;
}

/** `v` with every list inside it led by items of other shapes than its own: null, an empty record, an item without its id (a number in a list of texts). */
function withBadItems(v) {
  if (Array.isArray(v)) return [null, {}, isRecord(v[0]) ? withoutId(v[0]) : 7, ...v.map(withBadItems)];
  if (isRecord(v)) return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, withBadItems(x)]));
  return v;
}

/** The answers `answers` (as tableAnswers gives them) with every list inside them also holding items of other shapes (withBadItems). */
export function badItemsIn(answers) {
  return Object.fromEntries(Object.entries(answers).map(([fn, a]) => [fn, typeof a === "function" ? (args, user) => withBadItems(a(args, user)) : withBadItems(a)]));
}
