// The records the main window keeps: archives with their folder trees, the
// rows of the message list and the item open in the reading pane.

export interface FolderNode {
  id: string;
  name: string;
  count: number;
  children: FolderNode[];
}

export interface ArchiveRecord {
  // The path handed to the engine; for an imported archive the damaged
  // source, not a recovered volume.
  id: string;
  name: string;
  // "temp_loading" marks the placeholder of an import that has just started.
  rootId: string;
  expanded: boolean;
  folders: FolderNode[];
  // Items kept in the root folder itself (rare, but they must stay reachable).
  rootCount?: number;
  isCorrupt?: boolean;
  scanMode?: "fast" | "deep";
}

export const PLACEHOLDER_ROOT = "temp_loading";

export interface MessageRow {
  id: string;
  from: string;
  sender_email: string;
  to: string;
  cc: string;
  subject: string;
  date: string;
  dateTimestamp: number;
  has_attachments: boolean;
  is_read: boolean;
  size: number;
  importance: string;
  message_class?: string;
}

export interface MapiProperty {
  tag: string;
  name: string;
  type: string;
  value: string;
}

export interface AttachmentRecord {
  index: number;
  name: string;
  size: number;
}

export interface ItemDetail {
  subject: string;
  from: string;
  to: string;
  cc: string;
  body: string;
  html_body: string;
  headers: string;
  hex_dump: string;
  hex_total_bytes: number;
  hex_truncated: boolean;
  mapi_properties: MapiProperty[];
  is_read: boolean;
  date: string;
  // The same date in milliseconds (the sticky note shows its calendar day).
  dateMs: number | null;
  message_class?: string;
  extra_data: Record<string, any> | null;
  attachments: AttachmentRecord[];
}

export type ReadOverrides = Record<string, boolean>;
