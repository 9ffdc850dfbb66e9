// The store's home page: the hero slides, the charts and the rows of games.
import { useEffect, useRef, useState } from "react";
import { Link } from "react-router-dom";
import { AnimatePresence, motion } from "motion/react";
import { assetUrl, config } from "../../../shared/config";
import { useListQuery, usePaginatedQuery } from "../../../shared/backend/react";
import { openExternal } from "../../../shared/native/bridge";
import { GameSummary, gameSummaryFields } from "../../games/rules";
import { Icon } from "../../../shared/components/icons";
import { Carousel, GameCard, LazySection, PlatformIcons, PriceText, SkeletonCards, WishlistHeart } from "../../games/components/games";
import { GENRES } from "../components/browseFilters";
import { id, num, record } from "../../../shared/backend/answers";

/** A game of the top charts: its summary and its count. */
const ChartGame = record<GameSummary & { count: number }>({ ...gameSummaryFields, count: num });
/** The home page's featured and promoted entries: a game, wrapped. */
const Featured = record<{ featuredId: string; game: GameSummary }>({ featuredId: id, game: GameSummary });
const Promoted = record<{ promotedId: string; game: GameSummary }>({ promotedId: id, game: GameSummary });

const GRADIENTS = ["#8d7eff,#f6a5ff", "#ff7e8d,#ffc36a", "#4fd1c5,#5a67d8", "#f6ad55,#ed64a6", "#68d391,#38b2ac", "#9f7aea,#ed8936", "#63b3ed,#b794f4", "#fc8181,#f6e05e", "#48bb78,#4299e1", "#ed64a6,#667eea"];

const SLIDES = [
  { badge: "Community", title: "Join the conversation on Vexhall", subtitle: "Clubs, posts and events for every game.", link: { text: "Explore Vexhall", href: () => config.communityUrl }, club: true },
  { badge: "Featured game", title: "Play, compete and win", subtitle: "Download the game and enter this season's tournament.", link: { text: "Join Tournament", href: () => config.tournamentUrl }, play: true },
  { badge: "Tournament", title: "Climb the leaderboard", subtitle: "Weekly tournaments with on-chain rewards.", link: { text: "View Tournament", href: () => config.tournamentUrl } },
  { badge: "Marketplace", title: "Trade in-game items", subtitle: "Buy, sell and bid on NFTs from your favourite games.", link: { text: "Visit Marketplace", to: "/marketplace" } },
];

function Hero() {
  const [i, setI] = useState(0);
  const [hover, setHover] = useState(false);
  const [focused, setFocused] = useState(false);
  const [paused, setPaused] = useState(() => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false);
  const drag = useRef<{ x: number; t: number } | null>(null);
  // The slides turn by themselves unless paused, pointed at or focused.
  useEffect(() => {
    if (SLIDES.length < 2 || hover || focused || paused) return;
    const t = setInterval(() => setI((v) => (v + 1) % SLIDES.length), 6000);
    return () => clearInterval(t);
  }, [hover, focused, paused]);
  const s = SLIDES[i];
  const go = (d: number) => setI((v) => (v + d + SLIDES.length) % SLIDES.length);
  return (
    <section
      className="hero"
      aria-roledescription="carousel"
      aria-label="Featured"
      data-testid="hero"
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onFocus={() => setFocused(true)}
      onBlur={(e) => !e.currentTarget.contains(e.relatedTarget as Node | null) && setFocused(false)}
      onPointerDown={(e) => (drag.current = { x: e.clientX, t: performance.now() })}
      onPointerUp={(e) => {
        const d = drag.current;
        drag.current = null;
        if (!d) return;
        const dx = e.clientX - d.x;
        const v = Math.abs(dx) / Math.max(1, (performance.now() - d.t) / 1000);
        if (Math.abs(dx) > 80 || (v > 500 && Math.abs(dx) > 5)) go(dx < 0 ? 1 : -1);
      }}
    >
      <AnimatePresence mode="wait">
        <motion.div key={i} className="col" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }}>
          <span className="badge">{s.badge}</span>
          <h1 style={{ margin: 0 }}>
            {s.title.split(" ").map((w, k) => (
              <motion.span key={k} initial={{ opacity: 0, y: 8 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: k * 0.06 }}>{w} </motion.span>
            ))}
          </h1>
          <p>{s.subtitle}</p>
          <div className="row">
            {"to" in s.link ? <Link className="badge" to={s.link.to!}>{s.link.text}</Link> : <button onClick={() => openExternal((s.link as { href: () => string }).href())}>{s.link.text}</button>}
            {s.play && <button onClick={() => openExternal("https://play.google.com")}>Get it on Google Play</button>}
            {s.club && <button onClick={() => openExternal(config.communityUrl)}>Visit Club Home</button>}
          </div>
        </motion.div>
      </AnimatePresence>
      {(hover || focused) && (
        <>
          <button aria-label="Previous slide" style={{ position: "absolute", left: 8, top: "45%" }} onClick={() => go(-1)}>‹</button>
          <button aria-label="Next slide" style={{ position: "absolute", right: 8, top: "45%" }} onClick={() => go(1)}>›</button>
        </>
      )}
      <div className="row" style={{ position: "absolute", bottom: 10, right: 20 }}>
        <button className="ghost" aria-pressed={paused} aria-label={paused ? "Play slides" : "Pause slides"} onClick={() => setPaused(!paused)}>
          <Icon name={paused ? "play" : "pause"} />
        </button>
        {SLIDES.map((_, k) => (
          <button key={k} aria-label={`Go to slide ${k + 1}`} aria-current={k === i ? "true" : undefined} className="ghost" onClick={() => setI(k)}>{k === i ? "●" : "○"}</button>
        ))}
      </div>
    </section>
  );
}

const gameKey = (g: GameSummary) => g._id;

function ChartColumn({ title, fn }: { title: string; fn: string }) {
  const { results, status } = usePaginatedQuery(fn, {}, 10, ChartGame);
  return (
    <div className="card col">
      <h3>{title}</h3>
      {status === "LoadingFirstPage" ? <span>Loading…</span> : results.length === 0 ? <span className="muted">No data in the last 30 days.</span> : results.slice(0, 10).map((g, i) => (
        <Link key={g._id} to={`/games/${g.slug}`} className="row">
          <strong>{i + 1}</strong>
          <img src={assetUrl(g.thumbnailUrl)} width={36} height={48} className="cover" style={{ width: 36 }} alt="" />
          <span className="col" style={{ gap: 0 }}>
            <span>{g.title}</span>
            <small><PriceText game={g} /></small>
            <PlatformIcons platforms={g.platforms} />
          </span>
        </Link>
      ))}
    </div>
  );
}

function PagedRow({ title, fn, args, n, empty, numbered, loading = "Loading…" }: { title: string; fn: string; args: Record<string, unknown>; n: number; empty?: string | null; numbered?: boolean; loading?: string }) {
  const { results, status } = usePaginatedQuery(fn, args, n, GameSummary);
  if (status === "LoadingFirstPage") return <section className="section"><h2>{title}</h2><p>{loading}</p></section>;
  if (results.length === 0) return empty === null ? null : <section className="section"><h2>{title}</h2><p className="muted">{empty}</p></section>;
  return <Carousel title={title} items={results.slice(0, n)} itemKey={gameKey} render={(g, i) => (numbered ? <div><strong>{i + 1}</strong><GameCard game={g} /></div> : <GameCard game={g} />)} />;
}

export function HomePage() {
  const newReleases = usePaginatedQuery("games.listApproved", {}, 20, GameSummary);
  const featured = useListQuery("featuredGames.listFeatured", {}, Featured);
  const promoted = useListQuery("promotedGames.listPromoted", {}, Promoted);
  return (
    <div data-testid="home">
      <Hero />
      {newReleases.status === "LoadingFirstPage" ? (
        <section className="section" data-testid="new-releases"><h2>New Releases</h2><SkeletonCards n={5} /></section>
      ) : (
        <Carousel title="New Releases" testId="new-releases" items={newReleases.results} itemKey={gameKey} render={(g) => <GameCard game={g} />} />
      )}
      {featured && featured.length > 0 && (
        <Carousel
          title="Featured Games"
          action={<Link to="/games">Browse all</Link>}
          visible={{ base: 1.1, md: 2, xl: 3 }}
          items={featured}
          itemKey={(f) => f.featuredId}
          render={({ game: g }) => (
            <Link to={`/games/${g.slug}`} className="card col" style={{ position: "relative" }}>
              <img className="banner" src={assetUrl(g.bannerImageUrl ?? g.thumbnailUrl)} alt={g.title} />
              <WishlistHeart gameId={g._id} />
              <small className="muted">{(g.genres ?? []).slice(0, 4).join(" · ")}</small>
              <strong>{g.title}</strong>
              <small>{g.shortDescription}</small>
              <PriceText game={g} free="Free to Play" minus />
            </Link>
          )}
        />
      )}
      <LazySection>
        <Carousel
          title="Browse by Genre"
          visible={{ base: 2.2, sm: 3.2, md: 4.2, lg: 5.2, xl: 6.2 }}
          items={GENRES}
          itemKey={(g) => g}
          render={(g, i) => (
            <Link to={`/browse?genre=${encodeURIComponent(g)}`} className="card center" style={{ background: `linear-gradient(135deg,${GRADIENTS[i % 10]})`, color: "#1b0b3a", padding: "1.5rem" }}>
              {g}
            </Link>
          )}
        />
      </LazySection>
      <LazySection><PagedRow title="Free to Play Games" fn="games.browse" args={{ freeOnly: true, releasedOnly: true, platforms: ["windows", "macos"], sort: "new" }} n={20} empty="" /></LazySection>
      <LazySection>
        <Carousel
          title="Top Charts"
          visible={{ base: 1.24, md: 2.25, lg: 3 }}
          items={[["Top Selling", "topGames.topSelling"], ["Top Free", "topGames.topFreeDownloaded"], ["Most Wishlisted", "topGames.topWishlisted"]]}
          itemKey={(c) => c[1]}
          render={([t, fn]) => <ChartColumn title={t} fn={fn} />}
        />
      </LazySection>
      <LazySection>
        {promoted === undefined ? <p>Loading…</p> : (
          <Carousel
            visible={{ base: 1.25, xl: 1 }}
            items={promoted}
            itemKey={(p) => p.promotedId}
            render={({ game: g }) => {
              const sale = g.originalPrice != null && g.price < g.originalPrice;
              return (
                <div className="card row">
                  <img className="banner" style={{ width: "50%" }} src={assetUrl(g.bannerImageUrl)} alt="" />
                  <div className="col">
                    <span className="row"><span className="badge">Featured</span>{sale && <span className="badge">-{Math.round(((g.originalPrice! - g.price) / g.originalPrice!) * 100)}%</span>}</span>
                    <small className="muted">{(g.genres ?? []).slice(0, 3).join(" · ")}</small>
                    <strong>{g.title}</strong>
                    <small>{g.shortDescription}</small>
                    <PriceText game={g} free="Free to Play" minus />
                    <Link to={`/games/${g.slug}`} className="badge">Learn More</Link>
                  </div>
                </div>
              );
            }}
          />
        )}
      </LazySection>
      <LazySection><PagedRow title="Upcoming Games" fn="games.browse" args={{ sort: "upcoming" }} n={10} empty="No upcoming games." /></LazySection>
      <LazySection><PagedRow title="Top Mobile Games" fn="topGames.topMobile" args={{}} n={20} empty={null} numbered /></LazySection>
      <LazySection minHeight={120}>
        <div className="grid" style={{ gridTemplateColumns: "repeat(auto-fit,minmax(220px,1fr))" }}>
          {[["Sale & Specials", "/browse?price=discounted", "/assets/gift.png", "Big savings on top titles."], ["Free Games", "/browse?price=free", "/assets/free-game.png", "Play without paying a cent."], ["Mobile Apps", "/browse?platform=android&platform=ios", "/assets/apps.png", "Games for your phone."]].map(([t, to, img, line]) => (
            <Link key={t} to={to} className="card row"><img src={img} width={80} height={50} alt="" /><span className="col"><strong>{t}</strong><small>{line}</small></span></Link>
          ))}
        </div>
      </LazySection>
    </div>
  );
}
