// All games of the store.
export function GamesPage() {
  return (
    <div>
      <h1>Games</h1>
      <p className="muted">Browse all available games</p>
    </div>
  );
}
