// The paths of the UI's pages and the builders of the paths with an
// identifier.
export const ROUTES = {
  HOME: "/",
  BROWSE: "/browse",
  GAMES: "/games",
  GAME_DETAIL: "/games/:gameId",
  GAME_COMMUNITY: "/games/:gameId/community",
  GAME_FAQS: "/games/:gameId/faqs",
  GAME_ACHIEVEMENTS: "/games/:gameId/achievements",
  ACCOUNT: "/account",
  ACCOUNT_TRANSACTIONS: "/account/transactions",
  ACCOUNT_LIBRARY: "/account/library",
  ACCOUNT_WISHLIST: "/account/wishlist",
  ACCOUNT_WEB3: "/account/wallet/nft",
  ACCOUNT_WEB3_WALLET: "/account/wallet",
  ACCOUNT_WEB3_NFT: "/account/wallet/nft/:nftId",
  ACCOUNT_WEB3_HISTORY: "/account/wallet/history",
  ACCOUNT_POINTS: "/account/points",
  ACCOUNT_CART: "/account/cart",
  EXTENSION: "/extension",
  CONNECT_WALLET: "/connect-wallet",
  EXCHANGE: "/exchange",
  CONTACT: "/contact",
  BROADCAST: "/broadcast",
  MARKETPLACE: "/marketplace",
  COMMUNITY: "/community",
  DEVELOPER: "/developer",
  DEVELOPER_REQUEST: "/developer/request",
  DEVELOPER_GAMES: "/developer/games",
  DEVELOPER_ADD: "/developer/add",
  DEVELOPER_GAME_EDIT: "/developer/games/:gameId",
  DEVELOPER_API_TOKENS: "/developer/api-tokens",
  DASHBOARD: "/dashboard",
} as const;

export const gameDetail = (slug: string) => `/games/${slug}`;
export const gameCommunity = (slug: string) => `${gameDetail(slug)}/community`;
export const gameFaqs = (slug: string) => `${gameDetail(slug)}/faqs`;
export const gameAchievements = (slug: string) => `${gameDetail(slug)}/achievements`;
export const nftDetail = (id: string) => `/account/wallet/nft/${id}`;
