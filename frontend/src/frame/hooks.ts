import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import brand from "../../../branding/brand.json";
import type { CoreApi } from "../coreApi";
import { applyDeviceList, applyDeviceRefresh, normalizeScope } from "../devices/rules";
import type { DeviceRecord, Scope } from "../devices/types";
import type { Logger } from "../logger";
import { ListenError, type ConnectionState, type RpcClient } from "../rpc";

export function useConnectionState(client: RpcClient): ConnectionState {
  return useSyncExternalStore(
    (cb) => client.onConnectionStateChange(cb),
    () => client.getConnectionState(),
  );
}

// Subscribes to a Core event for the component's lifetime. A failed subscription is logged once
// under `failureRecord` and stays registered, so events reach it once Core is reachable.
export function useCoreEvent(
  client: RpcClient,
  logger: Logger,
  event: string,
  handler: (data: unknown) => void,
  failureRecord: string,
  onSubscribed?: () => void,
): void {
  const ref = useRef(handler);
  ref.current = handler;
  const after = useRef(onSubscribed);
  after.current = onSubscribed;
  useEffect(() => {
    let unsubscribe: (() => void) | null = null;
    let done = false;
    client
      .listen(event, (data) => ref.current(data))
      .then(
        (u) => {
          unsubscribe = u;
        },
        (e) => {
          if (e instanceof ListenError) unsubscribe = e.unsubscribe;
          logger.error(failureRecord, {}, e);
        },
      )
      .finally(() => {
        if (done) unsubscribe?.();
        else after.current?.();
      });
    return () => {
      done = true;
      unsubscribe?.();
    };
  }, [client, logger, event, failureRecord]);
}

export interface EffectListState {
  effects: unknown[];
  loading: boolean;
  error: unknown;
}

// Core's effect list: fetched at start, on "plugins-changed", and again when the connection
// returns after a failed fetch.
export function useEffectList(api: CoreApi, client: RpcClient, logger: Logger): EffectListState {
  const [state, setState] = useState<EffectListState>({ effects: [], loading: true, error: null });
  const failed = useRef(false);
  const fetchEffects = useCallback(async () => {
    try {
      const list = await api.getEffects();
      failed.current = false;
      setState({ effects: Array.isArray(list) ? list : [], loading: false, error: null });
    } catch (e) {
      failed.current = true;
      logger.error("effects.fetch_failed", {}, e);
      setState((s) => ({ ...s, loading: false, error: e }));
    }
  }, [api, logger]);
  useEffect(() => {
    void fetchEffects();
    return client.onConnectionStateChange((s) => {
      if (s.state === "connected" && failed.current) void fetchEffects();
    });
  }, [client, fetchEffects]);
  useCoreEvent(client, logger, "plugins-changed", () => void fetchEffects(), "plugins.changed_listen_failed");
  return state;
}

export interface DeviceListSnapshot {
  devices: DeviceRecord[];
  /** False until Core's first list (event or answer) has arrived. */
  loaded: boolean;
  selectedScope: Scope | null;
}

// The device list outside React's state, so that each view subscribes to the part it shows.
export interface DeviceStore {
  get(): DeviceListSnapshot;
  subscribe(listener: () => void): () => void;
}

function createDeviceStore() {
  let state: DeviceListSnapshot = { devices: [], selectedScope: null, loaded: false };
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    update(next: (prev: DeviceListSnapshot) => DeviceListSnapshot) {
      const value = next(state);
      if (value === state) return;
      state = value;
      for (const listener of listeners) listener();
    },
  };
}

// One part of the device list; the caller is drawn again only when that part changes. `select`
// returns a primitive or an object of the snapshot, never a new object.
export function useDevices<T>(store: DeviceStore, select: (s: DeviceListSnapshot) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}

export interface DeviceListState {
  store: DeviceStore;
  selectScope: (scope: Scope | null) => void;
  refreshDevices: () => Promise<void>;
  refreshDevice: (port: string) => Promise<void>;
}

export function useDeviceList(api: CoreApi, client: RpcClient, logger: Logger): DeviceListState {
  const [store] = useState(createDeviceStore);
  const setState = store.update;
  // A list equal to the one shown leaves the state as it is, and nothing is drawn again.
  const take = useCallback((list: unknown) => {
    setState((prev) => {
      const next = applyDeviceList(Array.isArray(list) ? (list as DeviceRecord[]) : [], prev.selectedScope, brand, prev.devices);
      return prev.loaded && next.devices === prev.devices && next.selectedScope === prev.selectedScope
        ? prev
        : { ...next, loaded: true };
    });
  }, [setState]);
  useCoreEvent(client, logger, "devices-changed", take, "devices.listen_failed", () => {
    api.getDevices().then(
      (list) =>
        setState((prev) => {
          if (prev.devices.length > 0) return prev.loaded ? prev : { ...prev, loaded: true };
          const next = applyDeviceList(Array.isArray(list) ? (list as DeviceRecord[]) : [], prev.selectedScope, brand, prev.devices);
          return { ...next, selectedScope: prev.selectedScope ?? next.selectedScope, loaded: true };
        }),
      (e) => {
        logger.error("devices.init_failed", {}, e);
        // No list can come now: the page shows what it knows (nothing) rather than waiting.
        setState((prev) => (prev.loaded ? prev : { ...prev, loaded: true }));
      },
    );
  });
  const selectScope = useCallback(
    (scope: Scope | null) => {
      setState((prev) => ({ ...prev, selectedScope: scope ? normalizeScope(scope, prev.devices) : null }));
    },
    [setState],
  );
  const refreshDevices = useCallback(async () => {
    try {
      take(await api.getDevices());
    } catch (e) {
      logger.error("devices.refresh_failed", {}, e);
    }
  }, [api, logger, take]);
  const refreshDevice = useCallback(
    async (port: string) => {
      try {
        const fresh = (await api.getDevice(port)) as DeviceRecord;
        setState((prev) => {
          const next = applyDeviceRefresh(prev.devices, fresh, prev.selectedScope, brand);
          if (!next || (prev.loaded && next.devices === prev.devices && next.selectedScope === prev.selectedScope)) return prev;
          return { ...next, loaded: true };
        });
      } catch (e) {
        logger.error("devices.refresh_device_failed", { port }, e);
      }
    },
    [api, logger, setState],
  );
  return useMemo(() => ({ store, selectScope, refreshDevices, refreshDevice }), [store, selectScope, refreshDevices, refreshDevice]);
}
