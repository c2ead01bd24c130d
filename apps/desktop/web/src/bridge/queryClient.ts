import { QueryClient } from "@tanstack/react-query";

// The page's one query cache. Every command is answered by the local shell,
// so no fetch or mutation waits for the webview to report being online.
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
        networkMode: "always",
      },
    },
  });
}

export const queryClient = createQueryClient();
