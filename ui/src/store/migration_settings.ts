// What the Migrate dialog remembers per target: the connection fields and
// the signed-in state of the last sign-in, under "auth_<target>_<field>".
// The client secret and the tokens go to the protected store of the shell
// (plugin:secrets), never to local storage; passwords are never stored.
import type { ShellApi } from "../engine";

export const TARGET_IDS = ["office365", "exchange", "gmail", "hostinger", "zoho", "imap", "thunderbird"] as const;
export type TargetId = (typeof TARGET_IDS)[number];

export interface TargetFields {
  email: string;
  tenantId: string;
  clientId: string;
  clientSecret: string;
  serverName: string;
  serverPort: string;
  domain: string;
  encryption: string;
  region: string;
  authType: "direct" | "manual";
  oauthToken: string;
  refreshToken: string;
  isAuthenticated: boolean;
}
export type FieldName = keyof TargetFields;

export const FIELD_NAMES: readonly FieldName[] = [
  "email", "tenantId", "clientId", "clientSecret", "serverName", "serverPort", "domain",
  "encryption", "region", "authType", "oauthToken", "refreshToken", "isAuthenticated",
];
export const SECRET_FIELDS: readonly FieldName[] = ["clientSecret", "oauthToken", "refreshToken"];

export function defaultFields(): TargetFields {
  return {
    email: "", tenantId: "", clientId: "", clientSecret: "", serverName: "", serverPort: "993", domain: "",
    encryption: "SSL/TLS", region: ".com", authType: "direct", oauthToken: "", refreshToken: "", isAuthenticated: false,
  };
}

export const settingKey = (target: TargetId, field: FieldName) => `auth_${target}_${field}`;

export interface SettingsStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// One write of a save: the field and its text, in order.
export type SaveEntry = [FieldName, string];

export class MigrationSettings {
  // Secrets the shell's store refused to keep: they live in this page only.
  private readonly pageSecrets = new Map<string, string>();
  secretsRefused = false;

  constructor(
    private readonly shell: ShellApi,
    private readonly storage: SettingsStorage | null,
  ) {}

  private read(key: string): string | null {
    try {
      return this.storage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }

  // The fields kept in local storage; the secrets read as empty here.
  restoreLocal(target: TargetId): TargetFields {
    const f = defaultFields();
    for (const field of FIELD_NAMES) {
      if (SECRET_FIELDS.includes(field)) continue;
      const v = this.read(settingKey(target, field));
      if (v === null) continue;
      if (field === "isAuthenticated") f.isAuthenticated = v === "true";
      else if (field === "authType") f.authType = v === "manual" ? "manual" : "direct";
      else (f as any)[field] = v;
    }
    return f;
  }

  async restoreSecrets(target: TargetId): Promise<Partial<TargetFields>> {
    const out: Partial<TargetFields> = {};
    for (const field of SECRET_FIELDS) {
      const key = settingKey(target, field);
      let value: string | null = this.pageSecrets.get(key) ?? null;
      if (value === null) {
        try {
          const got = await this.shell.invoke<string | null>("plugin:secrets|get", { key });
          value = typeof got === "string" ? got : null;
        } catch {
          value = null;  // unreadable reads as absent
        }
      }
      if (value !== null) (out as any)[field] = value;
    }
    return out;
  }

  async save(target: TargetId, entries: SaveEntry[]): Promise<void> {
    for (const [field, value] of entries) {
      const key = settingKey(target, field);
      if (SECRET_FIELDS.includes(field)) {
        try {
          await this.shell.invoke("plugin:secrets|set", { key, value });
          this.pageSecrets.delete(key);
        } catch {
          this.pageSecrets.set(key, value);
          this.secretsRefused = true;
        }
      } else {
        try {
          this.storage?.setItem(key, value);
        } catch (e) {
          console.error("Failed to store a migration setting", key, e);
        }
      }
    }
  }

  async forget(target: TargetId): Promise<void> {
    for (const field of FIELD_NAMES) {
      const key = settingKey(target, field);
      if (SECRET_FIELDS.includes(field)) {
        this.pageSecrets.delete(key);
        try {
          await this.shell.invoke("plugin:secrets|delete", { key });
        } catch {
          // nothing kept there
        }
      }
      try {
        this.storage?.removeItem(key);
      } catch {
        // a value that cannot be removed reads as it was
      }
    }
  }
}
