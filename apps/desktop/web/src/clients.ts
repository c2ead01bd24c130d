// The nine AI tools whose configuration the page connects to the gateway,
// in the order the Onboarding and Config screens list them.
export interface KnownClient {
  id: string;
  name: string;
  description: string;
  // Where the tool keeps its configuration, as the Config screen names it.
  path: string;
}

export const KNOWN_CLIENTS: readonly KnownClient[] = [
  { id: "claude-code", name: "Claude Code", description: "Anthropic CLI for Claude", path: "~/.mcp.json" },
  { id: "claude-desktop", name: "Claude Desktop", description: "Anthropic desktop client", path: "~/Library/Application Support/Claude/claude_desktop_config.json" },
  { id: "cursor", name: "Cursor", description: "AI-powered code editor", path: "~/.cursor/mcp.json" },
  { id: "windsurf", name: "Windsurf", description: "Codeium AI editor", path: "~/.codeium/windsurf/mcp_config.json" },
  { id: "vscode", name: "VS Code", description: "Visual Studio Code", path: "~/.vscode/mcp.json" },
  { id: "cline", name: "Cline", description: "Claude Dev extension", path: "~/Library/.../cline_mcp_settings.json" },
  { id: "continue", name: "Continue", description: "Open-source AI assistant", path: "~/.continue/mcpServers/quillet.json" },
  { id: "zed", name: "Zed", description: "High-performance editor", path: "~/.config/zed/settings.json" },
  { id: "amazon-q", name: "Amazon Q", description: "AWS AI developer tool", path: "~/.aws/amazonq/mcp.json" },
];
