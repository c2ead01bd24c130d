// The nine AI tools whose configuration the page connects to the gateway,
// in the order the Onboarding and Config screens list them.
export interface KnownClient {
  id: string;
  name: string;
  description: string;
}

export const KNOWN_CLIENTS: readonly KnownClient[] = [
  { id: "claude-code", name: "Claude Code", description: "Anthropic CLI for Claude" },
  { id: "claude-desktop", name: "Claude Desktop", description: "Anthropic desktop client" },
  { id: "cursor", name: "Cursor", description: "AI-powered code editor" },
  { id: "windsurf", name: "Windsurf", description: "Codeium AI editor" },
  { id: "vscode", name: "VS Code", description: "Visual Studio Code" },
  { id: "cline", name: "Cline", description: "Claude Dev extension" },
  { id: "continue", name: "Continue", description: "Open-source AI assistant" },
  { id: "zed", name: "Zed", description: "High-performance editor" },
  { id: "amazon-q", name: "Amazon Q", description: "AWS AI developer tool" },
];
