// The nine AI tools whose configuration the page connects to the gateway,
// in the order the Onboarding and Config screens list them: the shared
// declarations' order.
import { CLIENT_IDS, type ClientId } from "./records";

export interface KnownClient {
  id: ClientId;
  name: string;
  description: string;
}

const LABELS: Record<ClientId, Omit<KnownClient, "id">> = {
  "claude-code": { name: "Claude Code", description: "Anthropic CLI for Claude" },
  "claude-desktop": { name: "Claude Desktop", description: "Anthropic desktop client" },
  cursor: { name: "Cursor", description: "AI-powered code editor" },
  windsurf: { name: "Windsurf", description: "Codeium AI editor" },
  vscode: { name: "VS Code", description: "Visual Studio Code" },
  cline: { name: "Cline", description: "Claude Dev extension" },
  continue: { name: "Continue", description: "Open-source AI assistant" },
  zed: { name: "Zed", description: "High-performance editor" },
  "amazon-q": { name: "Amazon Q", description: "AWS AI developer tool" },
};

export const KNOWN_CLIENTS: readonly KnownClient[] = CLIENT_IDS.map((id) => ({ id, ...LABELS[id] }));
