// Screens that later changes fill in.
export function SettingsPage() {
  return <div data-testid="settings-page" />;
}
