// The stores of the dialogs that live as long as the main window and follow
// engine-log while hidden, created once with it.
import type { ShellApi } from "../engine";
import { ExportDialogStore } from "./export_dialog";
import type { MainWindow } from "./main_window";
import { MigrateDialogStore } from "./migrate_dialog";

// The shell's fixed settings for the pages (desktop folder, identity
// endpoint and the rest); null when this shell has none.
export interface AppSettings {
  desktop?: string;
  identityEndpoint?: string;
  clientId?: string;
  zohoImapStem?: string;
  oauthPort?: number;
  secretStore?: string;
}

export function loadAppSettings(shell: ShellApi): Promise<AppSettings | null> {
  return shell.invoke<AppSettings>("plugin:app|settings").then(
    (s) => (s && typeof s === "object" ? s : null),
    (e) => {
      console.error("Failed to read the application settings", e);
      return null;
    },
  );
}

export interface DialogStores {
  exportStore: ExportDialogStore;
  migrateStore: MigrateDialogStore;
  stop(): void;
}

export function createDialogStores(shell: ShellApi, win: MainWindow): DialogStores {
  const settings = loadAppSettings(shell);
  const exportStore = new ExportDialogStore(
    shell,
    () => {
      const record = win.selectedRecord();
      return {
        selectedPath: win.state.selectedArchive,
        selectedCorrupt: record?.isCorrupt ?? false,
        selectedFolders: record?.folders ?? [],
        loaded: win.shown.map((a) => ({ path: a.id, isCorrupt: a.isCorrupt ?? false, name: a.name })),
      };
    },
    (busy) => win.setBusy("exportBusy", busy),
  );
  exportStore.start(settings.then((s) => s?.desktop ?? null));
  const migrateStore = new MigrateDialogStore(
    shell,
    () => {
      const record = win.active;
      return { pstPath: record?.id ?? null, isCorrupt: record?.isCorrupt ?? false, folders: record?.folders ?? [] };
    },
    typeof localStorage === "undefined" ? null : localStorage,
    (busy) => win.setBusy("migrationBusy", busy),
  );
  migrateStore.start(settings);
  return {
    exportStore,
    migrateStore,
    stop() {
      exportStore.stop();
      migrateStore.stop();
    },
  };
}
