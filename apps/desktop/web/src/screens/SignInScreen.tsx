// The sign-in screen: a device code shown to the user, the verification
// page opened in the browser, and polls until the sign-in ends.
import { useEffect, useRef, useState } from "react";
import { ArrowRight, ArrowsClockwise, Copy, Globe } from "@phosphor-icons/react";
import { AppLogo } from "../components/AppLogo";
import { Button, Live, Pressable, Spinner, Text, XStack, YStack, sp } from "../kit/controls";
import { ErrorText } from "./common";
import { SignInFlow, type SignInView } from "./signInFlow";
import "./screens.css";

export const PRODUCT_DOMAIN = "orvane.dev";

const FEATURES = [
  { title: "Shadow AI Detection", description: "Scan 9 MCP clients for unapproved servers" },
  { title: "Always-On Monitoring", description: "Watch for config changes in real time" },
  { title: "Gateway Analytics", description: "Track API usage across your MCP servers" },
] as const;

export function FeatureBullet({ title, description }: { title: string; description: string }) {
  return (
    <XStack style={{ gap: sp("$2.5"), alignItems: "flex-start" }}>
      <Text size={15} color="var(--accentColor)">•</Text>
      <YStack flex={1}>
        <Text size={15} weight="600" color="$color12">{title}</Text>
        <Text size={13} color="$color9">{description}</Text>
      </YStack>
    </XStack>
  );
}

const centred = { alignItems: "center" } as const;

// What a phase of the sign-in says to assistive technology as it begins.
function phaseNews(view: SignInView): string {
  switch (view.phase) {
    case "starting":
      return "Signing in: requesting a device code";
    case "awaiting":
      return view.flow ? `Signing in: enter the code ${view.flow.user_code} in your browser, then wait here` : "";
    case "success":
      return "Signed in to Orvane";
    default:
      return "";
  }
}

export function SignInScreen({ onAuthenticated }: { onAuthenticated: () => void }) {
  const [view, setView] = useState<SignInView>({ phase: "idle", error: "", flow: null });
  const [copied, setCopied] = useState(false);
  const authenticated = useRef(onAuthenticated);
  authenticated.current = onAuthenticated;
  const flowRef = useRef<SignInFlow | null>(null);
  if (!flowRef.current) flowRef.current = new SignInFlow(setView, () => authenticated.current());
  const flow = flowRef.current;

  useEffect(() => () => flow.dispose(), [flow]);

  const copy = async () => {
    if (!view.flow) return;
    try {
      await navigator.clipboard.writeText(view.flow.user_code);
    } catch {
      return;
    }
    setCopied(true);
    setTimeout(() => setCopied(false), 1_500);
  };

  let block;
  switch (view.phase) {
    case "idle":
      block = (
        <>
          <YStack style={{ gap: sp("$2.5"), maxWidth: 300 }}>
            {FEATURES.map((f) => (
              <FeatureBullet key={f.title} title={f.title} description={f.description} />
            ))}
          </YStack>
          <YStack style={{ ...centred, gap: sp("$2.5"), width: "100%", maxWidth: 300 }}>
            <Button size="$4" theme="blue" style={{ width: "100%" }} iconAfter={<ArrowRight size={16} />} onPress={() => void flow.start()}>
              Sign In
            </Button>
            <Text size={13} color="$textTertiary" style={{ textAlign: "center" }}>Opens your browser to authenticate</Text>
          </YStack>
        </>
      );
      break;
    case "starting":
      block = (
        <YStack style={{ ...centred, gap: sp("$2.5"), maxWidth: 320 }}>
          <Spinner color="$color9" />
          <Text size={14} color="$color10">Requesting device code…</Text>
        </YStack>
      );
      break;
    case "awaiting":
      block = view.flow && (
        <YStack className="sign-in-steps" style={{ ...centred, gap: sp("$4"), width: "100%", maxWidth: 320 }}>
          <Text size={14} color="$color10" style={{ textAlign: "center" }}>Enter this code in your browser</Text>
          <Pressable className="code-box" testID="code-box" aria-label={`Copy the code ${view.flow.user_code}`} onPress={() => void copy()}>
            <Text size={28} weight="700" color="$color12" style={{ letterSpacing: 4 }} testID="user-code">{view.flow.user_code}</Text>
            <Copy size={16} color="var(--color9)" />
          </Pressable>
          <Live>{copied && <Text size={13} color="$success">Copied to clipboard</Text>}</Live>
          <XStack style={{ ...centred, gap: sp("$2.5") }}>
            <Spinner color="$color9" />
            <Text size={14} color="$color10">Waiting for authentication…</Text>
          </XStack>
          <YStack style={{ ...centred, gap: sp("$1.5"), width: "100%" }}>
            <Button size="$3" variant="outlined" style={{ width: "100%" }} iconAfter={<Globe size={14} />} onPress={() => void flow.open()}>
              Open browser again
            </Button>
            <Text size={12} color="$textTertiary" numberOfLines={1} style={{ maxWidth: 300, textAlign: "center" }} testID="verification-uri">
              {view.flow.verification_uri}
            </Text>
          </YStack>
          <Pressable className="cancel-link" style={{ ...centred, gap: sp("$1.5"), padding: 0 }} onPress={() => flow.reset()}>
            <ArrowsClockwise size={11} color="var(--color9)" />
            <Text size={13} color="$color9">Cancel and try again</Text>
          </Pressable>
        </YStack>
      );
      break;
    case "success":
      block = (
        <YStack style={{ ...centred, gap: sp("$2.5"), maxWidth: 320 }}>
          <Text size={15} weight="600" color="$success">Signed in</Text>
        </YStack>
      );
      break;
    case "error":
      block = (
        <YStack style={{ ...centred, gap: sp("$2.5"), width: "100%", maxWidth: 320 }}>
          <div className="sign-in-error" role="alert">
            <ErrorText text={view.error || "Sign-in failed."} size={14} align="center" testID="sign-in-error" />
          </div>
          <Button size="$3" theme="blue" style={{ width: "100%" }} onPress={() => flow.reset()}>Try again</Button>
        </YStack>
      );
      break;
  }

  return (
    <YStack flex={1} className="sign-in-screen" style={{ alignItems: "center", justifyContent: "center", gap: sp("$5"), padding: sp("$5") }} testID="sign-in-screen">
      <YStack className="sign-in-header" style={{ ...centred, gap: sp("$4") }}>
        <AppLogo size={48} />
        <YStack style={{ ...centred, gap: sp("$1.5") }}>
          <Text size={24} weight="700" color="$color12">Welcome to Orvane</Text>
          <Text size={15} color="$color9" style={{ textAlign: "center", maxWidth: 380 }}>
            Monitor your MCP configurations, detect unapproved servers, and keep your AI tools secure.
          </Text>
        </YStack>
      </YStack>
      {block}
      {/* The blocks above replace one another, so the phases' news has a
          place of its own that stays; a failure is an alert of its own. */}
      <Live hidden>{phaseNews(view)}</Live>
      <XStack className="sign-in-footer" style={{ ...centred, gap: sp("$1.5"), marginTop: sp("$2.5") }}>
        <Globe size={10} color="var(--color8)" />
        <Text size={12} color="$textTertiary">{PRODUCT_DOMAIN}</Text>
      </XStack>
    </YStack>
  );
}
