// The IMAP server presets of the Migrate dialog: a provider's public IMAP
// server, its port and security, grouped by region. The first row is the
// custom server, typed by hand.
export interface ImapPreset {
  id: string;
  name: string;
  host: string;
  port: string;
  security: "SSL/TLS" | "STARTTLS";
  region: string;
}

const row = (id: string, name: string, host: string, region: string, port = "993", security: ImapPreset["security"] = "SSL/TLS"): ImapPreset => ({
  id,
  name,
  host,
  port,
  security,
  region,
});

export const IMAP_PRESETS: readonly ImapPreset[] = [
  row("custom", "Custom IMAP Server", "", "Custom"),
  row("yahoo", "Yahoo Mail", "imap.mail.yahoo.com", "Global"),
  row("aol", "AOL Mail", "imap.aol.com", "Global"),
  row("outlook", "Outlook / Hotmail / Live", "outlook.office365.com", "Global"),
  row("icloud", "iCloud Mail (Apple)", "imap.mail.me.com", "Global"),
  row("fastmail", "Fastmail", "imap.fastmail.com", "Global"),
  row("mailbox_org", "mailbox.org", "imap.mailbox.org", "Global"),
  row("posteo", "Posteo", "posteo.de", "Global"),
  row("mailfence", "Mailfence", "imap.mailfence.com", "Global"),
  row("runbox", "Runbox", "mail.runbox.com", "Global"),
  row("proton_bridge", "Proton Mail (Bridge)", "127.0.0.1", "Global", "1143", "STARTTLS"),
  row("cpanel", "cPanel / Webmail", "mail.yourdomain.com", "Hosting"),
  row("rackspace", "Rackspace Email", "secure.emailsrvr.com", "Hosting"),
  row("godaddy", "GoDaddy Email", "imap.secureserver.net", "Hosting"),
  row("ionos_us", "IONOS / 1&1 (US & Global)", "imap.ionos.com", "Hosting"),
  row("ionos_eu", "IONOS / 1&1 (Europe)", "imap.ionos.de", "Hosting"),
  row("ovh", "OVHcloud Email", "ssl0.ovh.net", "Hosting"),
  row("bluehost", "Bluehost", "mail.bluehost.com", "Hosting"),
  row("hostgator", "HostGator", "mail.hostgator.com", "Hosting"),
  row("siteground", "SiteGround", "mail.siteground.com", "Hosting"),
  row("namecheap", "Namecheap (Private Email)", "mail.privateemail.com", "Hosting"),
  row("dreamhost", "DreamHost", "imap.dreamhost.com", "Hosting"),
  row("inmotion", "InMotion Hosting", "mail.inmotionhosting.com", "Hosting"),
  row("a2hosting", "A2 Hosting", "mail.a2hosting.com", "Hosting"),
  row("hostinger_imap", "Hostinger IMAP", "imap.hostinger.com", "Hosting"),
  row("comcast", "Comcast / Xfinity", "imap.comcast.net", "North America"),
  row("att", "AT&T Mail", "imap.mail.att.net", "North America"),
  row("verizon", "Verizon Mail", "imap.aol.com", "North America"),
  row("spectrum", "Spectrum / Charter", "mail.twc.com", "North America"),
  row("cox", "Cox Mail", "imap.cox.net", "North America"),
  row("centurylink", "CenturyLink", "mail.centurylink.net", "North America"),
  row("earthlink", "EarthLink", "imap.earthlink.net", "North America"),
  row("rogers", "Rogers Mail (Canada)", "imap.broadband.rogers.com", "Canada"),
  row("bell", "Bell Mail (Canada)", "imap.bell.net", "Canada"),
  row("shaw", "Shaw Mail (Canada)", "imap.shaw.ca", "Canada"),
  row("telus", "Telus (Canada)", "imap.telus.net", "Canada"),
  row("bt", "BT Mail / Yahoo", "mail.btinternet.com", "UK"),
  row("virgin", "Virgin Media", "imap.virginmedia.com", "UK"),
  row("talktalk", "TalkTalk", "mail.talktalk.net", "UK"),
  row("sky", "Sky UK", "imap.tools.sky.com", "UK"),
  row("plusnet", "Plusnet (UK)", "imap.plus.net", "UK"),
  row("gmx_global", "GMX Mail (Global)", "imap.gmx.com", "Europe"),
  row("gmx_de", "GMX Mail (Germany)", "imap.gmx.net", "Germany"),
  row("web_de", "web.de", "imap.web.de", "Germany"),
  row("t_online", "T-Online (Deutsche Telekom)", "secureimap.t-online.de", "Germany"),
  row("freenet", "freenet.de", "mx.freenet.de", "Germany"),
  row("orange", "Orange Mail", "imap.orange.fr", "France"),
  row("sfr", "SFR Mail", "imap.sfr.fr", "France"),
  row("free_fr", "free.fr", "imap.free.fr", "France"),
  row("laposte", "La Poste", "imap.laposte.net", "France"),
  row("ziggo", "Ziggo Mail", "imap.ziggo.nl", "Netherlands"),
  row("kpn", "KPN Mail", "imap.kpnmail.nl", "Netherlands"),
  row("bluewin", "Bluewin / Swisscom", "imaps.bluewin.ch", "Switzerland"),
  row("sunrise", "Sunrise Mail", "imap.sunrise.ch", "Switzerland"),
  row("libero", "Libero Mail (Italy)", "imapmail.libero.it", "Italy"),
  row("virgilio", "Virgilio Mail (Italy)", "in.virgilio.it", "Italy"),
  row("rediff_pro", "Rediffmail Enterprise", "imap.rediffmailpro.com", "India"),
  row("rediff", "Rediffmail", "imap.rediffmail.com", "India"),
  row("yandex", "Yandex Mail", "imap.yandex.com", "Asia / Russia"),
  row("mail_ru", "mail.ru", "imap.mail.ru", "Russia / Europe"),
  row("rambler", "Rambler", "imap.rambler.ru", "Russia"),
  row("telstra", "Telstra / BigPond", "imap.telstra.com", "Australia"),
  row("optus", "Optus", "mail.optusnet.com.au", "Australia"),
  row("iinet", "iiNet", "mail.iinet.net.au", "Australia"),
  row("tpg", "TPG Mail", "mail.tpg.com.au", "Australia"),
  row("spark", "Spark Mail", "imap.xtra.co.nz", "New Zealand"),
];

export const SECURITY_CHOICES = ["SSL/TLS", "STARTTLS", "Auto", "None"] as const;

// The preset a server name stands for: the first provider row with that
// host, in any letter case; else the custom row.
export function presetForHost(host: string): ImapPreset {
  const wanted = host.toLowerCase();
  return IMAP_PRESETS.find((p) => p.id !== "custom" && p.host.toLowerCase() === wanted) ?? IMAP_PRESETS[0];
}

export function searchPresets(text: string): ImapPreset[] {
  if (!text) return IMAP_PRESETS.slice();
  const t = text.toLowerCase();
  return IMAP_PRESETS.filter(
    (p) => p.name.toLowerCase().includes(t) || p.host.toLowerCase().includes(t) || p.region.toLowerCase().includes(t) || p.security.toLowerCase().includes(t) || p.port.includes(t),
  );
}

// The port after a change of security, when it still holds a default port.
export function portForSecurity(security: string, port: string): string {
  if (security === "STARTTLS" && port === "993") return "143";
  if (security === "SSL/TLS" && port === "143") return "993";
  if (security === "None" && port === "993") return "143";
  return port;
}
