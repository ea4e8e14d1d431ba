<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>Config</name>
    <message>
        <source>Cannot read user configuration.</source>
        <translation>Die Benutzerkonfiguration kann nicht gelesen werden.</translation>
    </message>
    <message>
        <source>Cannot read persistent configuration.</source>
        <translation>Die dauerhafte Konfiguration kann nicht gelesen werden.</translation>
    </message>
    <message>
        <source>Cannot read certification's store.</source>
        <translation>Der Zertifikatspeicher kann nicht gelesen werden.</translation>
    </message>
    <message>
        <source>Cannot save user configuration.</source>
        <translation>Die Benutzerkonfiguration kann nicht gespeichert werden.</translation>
    </message>
    <message>
        <source>Cannot save persistent configuration.</source>
        <translation>Die dauerhafte Konfiguration kann nicht gespeichert werden.</translation>
    </message>
    <message>
        <source>Cannot save certification's store.</source>
        <translation>Der Zertifikatspeicher kann nicht gespeichert werden.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Vantrel VPN Client</source>
        <translation>Vantrel VPN-Client</translation>
    </message>
    <message>
        <source>Connection established successfully</source>
        <translation>Verbindung erfolgreich hergestellt</translation>
    </message>
    <message>
        <source>Unable to register VPN connection</source>
        <translation>VPN-Verbindung kann nicht registriert werden</translation>
    </message>
    <message>
        <source>Unable to add route</source>
        <translation>Route kann nicht hinzugefügt werden</translation>
    </message>
    <message>
        <source>Call to VVpnSecretStartSending() failed</source>
        <translation>Aufruf von VVpnSecretStartSending() fehlgeschlagen</translation>
    </message>
    <message>
        <source>Call to VVpnSecretStopSending() failed</source>
        <translation>Aufruf von VVpnSecretStopSending() fehlgeschlagen</translation>
    </message>
    <message>
        <source>Protocol version of the VPN client is too low</source>
        <translation>Die Protokollversion des VPN-Clients ist zu niedrig</translation>
    </message>
    <message>
        <source>Protocol version of the VPN server is too low</source>
        <translation>Die Protokollversion des VPN-Servers ist zu niedrig</translation>
    </message>
    <message>
        <source>Unable to negotiate VPN protocol version</source>
        <translation>VPN-Protokollversion kann nicht ausgehandelt werden</translation>
    </message>
    <message>
        <source>Operation aborted</source>
        <translation>Vorgang abgebrochen</translation>
    </message>
    <message>
        <source>Connection closed</source>
        <translation>Verbindung geschlossen</translation>
    </message>
    <message>
        <source>The response received is not 'OK'</source>
        <translation>Die empfangene Antwort ist nicht 'OK'</translation>
    </message>
    <message>
        <source>Operation timeout</source>
        <translation>Zeitüberschreitung des Vorgangs</translation>
    </message>
    <message>
        <source>An unexpected network error. Try to reconnect.</source>
        <translation>Ein unerwarteter Netzwerkfehler. Versuchen Sie, die Verbindung neu herzustellen.</translation>
    </message>
    <message>
        <source>Incorrect length of the message</source>
        <translation>Falsche Länge der Nachricht</translation>
    </message>
    <message>
        <source>Invalid order of the old cipher</source>
        <translation>Ungültige Reihenfolge der alten Verschlüsselung</translation>
    </message>
    <message>
        <source>Authentication failed</source>
        <translation>Authentifizierung fehlgeschlagen</translation>
    </message>
    <message>
        <source>The VPN server is not responding</source>
        <translation>Der VPN-Server antwortet nicht</translation>
    </message>
    <message>
        <source>Connection refused by server</source>
        <translation>Verbindung vom Server abgelehnt</translation>
    </message>
    <message>
        <source>Unable to establish data tunnel (UDP traffic is probably blocked)</source>
        <translation>Datentunnel kann nicht aufgebaut werden (UDP-Verkehr ist wahrscheinlich blockiert)</translation>
    </message>
    <message>
        <source>Unable to resolve server name</source>
        <translation>Servername kann nicht aufgelöst werden</translation>
    </message>
    <message>
        <source>Call to socket() failed</source>
        <translation>Aufruf von socket() fehlgeschlagen</translation>
    </message>
    <message>
        <source>Unable to connect to VPN server</source>
        <translation>Verbindung zum VPN-Server kann nicht hergestellt werden</translation>
    </message>
    <message>
        <source>The message buffer is too small</source>
        <translation>Der Nachrichtenpuffer ist zu klein</translation>
    </message>
    <message>
        <source>A problem with VPN server's certificate has occured</source>
        <translation>Es ist ein Problem mit dem Zertifikat des VPN-Servers aufgetreten</translation>
    </message>
    <message>
        <source>Out of memory</source>
        <translation>Nicht genügend Arbeitsspeicher</translation>
    </message>
    <message>
        <source>Connection from your IP address already exists on the VPN server</source>
        <translation>Auf dem VPN-Server besteht bereits eine Verbindung von Ihrer IP-Adresse</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translation>Unbekannter Fehler</translation>
    </message>
    <message>
        <source>The Vantrel VPN Client Service is not running.</source>
        <translation>Der Vantrel VPN-Client-Dienst läuft nicht.</translation>
    </message>
    <message>
        <source>Internal error in communication with the Vantrel VPN Client Service.</source>
        <translation>Interner Fehler bei der Kommunikation mit dem Vantrel VPN-Client-Dienst.</translation>
    </message>
    <message>
        <source>Unknown error.</source>
        <translation>Unbekannter Fehler.</translation>
    </message>
</context>
<context>
    <name>AboutDlg</name>
    <message>
        <source>GUI: %1</source>
        <translation>GUI: %1</translation>
    </message>
    <message>
        <source>Driver: %1</source>
        <translation>Treiber: %1</translation>
    </message>
    <message>
        <source>Driver: unavailable</source>
        <translation>Treiber: nicht verfügbar</translation>
    </message>
    <message>
        <source>Service: %1</source>
        <translation>Dienst: %1</translation>
    </message>
    <message>
        <source>Service: unavailable</source>
        <translation>Dienst: nicht verfügbar</translation>
    </message>
    <message>
        <source>Version: %1</source>
        <translation>Version: %1</translation>
    </message>
</context>
<context>
    <name>Application</name>
    <message>
        <source>Usage: %1 [option]</source>
        <translation>Aufruf: %1 [Option]</translation>
    </message>
    <message>
        <source>Options:</source>
        <comment>command line</comment>
        <translation>Optionen:</translation>
    </message>
    <message>
        <source>Show this help.</source>
        <comment>command line &apos;/help&apos;</comment>
        <translation>Diese Hilfe anzeigen.</translation>
    </message>
    <message>
        <source>Show version of Vantrel VPN Client.</source>
        <comment>command line &apos;/version&apos;</comment>
        <translation>Version des Vantrel VPN-Client anzeigen.</translation>
    </message>
    <message>
        <source>Show only tray icon.</source>
        <comment>command line &apos;/tray&apos;</comment>
        <translation>Nur das Symbol im Infobereich anzeigen.</translation>
    </message>
    <message>
        <source>Version: %1</source>
        <translation>Version: %1</translation>
    </message>
</context>
<context>
    <name>SettingsDlg</name>
    <message>
        <source>Vantrel VPN Client Settings</source>
        <translation>Einstellungen des Vantrel VPN-Client</translation>
    </message>
    <message>
        <source>Automatic</source>
        <translation>Automatisch</translation>
    </message>
</context>
<context>
    <name>TAboutDlg</name>
    <message>
        <source>About Vantrel VPN Client</source>
        <translation>Über Vantrel VPN-Client</translation>
    </message>
    <message>
        <source>Vantrel VPN Client</source>
        <translation>Vantrel VPN-Client</translation>
    </message>
    <message>
        <source>Version 2.0.0</source>
        <translation>Version 2.0.0</translation>
    </message>
    <message>
        <source>Details:</source>
        <translation>Details:</translation>
    </message>
</context>
<context>
    <name>TSettingsDlg</name>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>Preferred Language:</source>
        <translation>Bevorzugte Sprache:</translation>
    </message>
    <message>
        <source>Enable balloon messages</source>
        <translation>Sprechblasen-Meldungen anzeigen</translation>
    </message>
</context>
<context>
    <name>TTrayWnd</name>
    <message>
        <source>Vantrel VPN Client Debugging</source>
        <translation>Vantrel VPN-Client – Fehlersuche</translation>
    </message>
</context>
<context>
    <name>TrayWnd</name>
    <message>
        <source>Open</source>
        <translation>Öffnen</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Trennen</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>About Vantrel VPN Client</source>
        <translation>Über Vantrel VPN-Client</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Getrennt</translation>
    </message>
    <message>
        <source>Connected to &apos;%1&apos;</source>
        <translation>Verbunden mit &apos;%1&apos;</translation>
    </message>
    <message>
        <source>Connected to &apos;%1&apos; (persistent)</source>
        <translation>Verbunden mit &apos;%1&apos; (dauerhaft)</translation>
    </message>
    <message>
        <source>VPN connection to &apos;%1&apos; has been established successfully.</source>
        <translation>Die VPN-Verbindung zu &apos;%1&apos; wurde erfolgreich hergestellt.</translation>
    </message>
    <message>
        <source>Persistent VPN connection to &apos;%1&apos; has been established successfully.</source>
        <translation>Die dauerhafte VPN-Verbindung zu &apos;%1&apos; wurde erfolgreich hergestellt.</translation>
    </message>
    <message>
        <source>VPN connection to &apos;%1&apos; failed due to error:%2%3.</source>
        <translation>Die VPN-Verbindung zu &apos;%1&apos; ist wegen eines Fehlers gescheitert:%2%3.</translation>
    </message>
    <message>
        <source>Persistent VPN connection to &apos;%1&apos; failed due to error:%2%3.</source>
        <translation>Die dauerhafte VPN-Verbindung zu &apos;%1&apos; ist wegen eines Fehlers gescheitert:%2%3.</translation>
    </message>
</context>
<context>
    <name>_TS_VERSION_LIBPLUGIN</name>
    <message>
        <source>8.6.12.0</source>
        <translation>ok</translation>
    </message>
</context>
<context>
    <name>_TS_VERSION_APP</name>
    <message>
        <source>9.3.2.0</source>
        <translation>ok</translation>
    </message>
</context>
</TS>
