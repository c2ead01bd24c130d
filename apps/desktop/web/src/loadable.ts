// A component whose module is loaded apart from the script that shows it.
// Until the module is in, the component's place draws what the caller
// gives; once it is in, the component is drawn at once, on the render that
// asks for it. Unlike React's lazy, which suspends every first render even
// of a module already loaded and then holds the reveal back, this waits
// only for the module itself.
import { useEffect, useState, type ComponentType } from "react";

export interface Loadable<P> {
  // Starts loading the module, once; a failed load is tried again on the
  // next call.
  load(): Promise<ComponentType<P>>;
  // The component once loaded, else null; while `wanted`, starts the load,
  // and the caller renders again when the module comes in.
  useLoaded(wanted?: boolean): ComponentType<P> | null;
}

export function loadable<P>(load: () => Promise<ComponentType<P>>): Loadable<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const start = () => {
    loading ??= load().then(
      (c) => (loaded = c),
      (e: unknown) => {
        loading = null;
        throw e;
      },
    );
    return loading;
  };
  return {
    load: start,
    useLoaded(wanted = true) {
      const [, rendered] = useState(0);
      useEffect(() => {
        if (loaded || !wanted) return;
        let mounted = true;
        start().then(
          () => mounted && rendered((n) => n + 1),
          () => undefined,
        );
        return () => {
          mounted = false;
        };
      }, [wanted]);
      return loaded;
    },
  };
}
