import { QueryClient } from "@tanstack/react-query";

// The page's one query cache. Every command is answered by the local shell,
// so no fetch or mutation waits for the webview to report being online. A
// finished mutation that no screen watches any more is let go at once: its
// answer (a whole scan, for Run Audit) is not kept for later.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 60_000,
        retry: 1,
        retryDelay: 1_000,
        refetchOnWindowFocus: false,
        networkMode: "always",
      },
      mutations: {
        retry: false,
        gcTime: 0,
        networkMode: "always",
      },
    },
  });
}

export const queryClient = createQueryClient();
