// Screens that later changes fill in.
export function ServersPage() {
  return <div data-testid="servers-page" />;
}
export function AnalyticsPage() {
  return <div data-testid="analytics-page" />;
}
export function OnboardingScreen(_props: { onComplete: () => void }) {
  return <div data-testid="onboarding-screen" />;
}
