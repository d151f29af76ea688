export function AppShell() {
  return (
    <div className="app-shell">
      <header className="titlebar">Morla Background Removal</header>
      <main className="workspace" />
      <footer>Everything stays on your device</footer>
    </div>
  );
}
