<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>CertErrorDlg</name>
    <message>
        <location filename="../cert_dlgs.cpp" line="78"/>
        <source>Certificate for &apos;%1&apos;</source>
        <translation>Zertifikat für &apos;%1&apos;</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="83"/>
        <source>Do you want to continue?</source>
        <translation>Möchten Sie fortfahren?</translation>
    </message>
</context>
<context>
    <name>CertificateDlg</name>
    <message>
        <location filename="../cert_dlgs.cpp" line="128"/>
        <source>Common name (%1)</source>
        <translation>Allgemeiner Name (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="129"/>
        <source>Country name (%1)</source>
        <translation>Land (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="130"/>
        <source>Locality name (%1)</source>
        <translation>Ort (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="131"/>
        <source>State or province name (%1)</source>
        <translation>Bundesland oder Provinz (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="132"/>
        <source>Organization name (%1)</source>
        <translation>Organisation (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="133"/>
        <source>Organizational unit (%1)</source>
        <translation>Organisationseinheit (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="134"/>
        <source>E-mail address (%1)</source>
        <translation>E-Mail-Adresse (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="145"/>
        <source>Issued to:</source>
        <translation>Ausgestellt für:</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="147"/>
        <source>Serial number</source>
        <translation>Seriennummer</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="148"/>
        <source>Issued by:</source>
        <translation>Ausgestellt von:</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="150"/>
        <source>Validity</source>
        <translation>Gültigkeit</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="151"/>
        <source>Issued on</source>
        <translation>Ausgestellt am</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="152"/>
        <source>Expires on</source>
        <translation>Gültig bis</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="155"/>
        <source>Fingerprints</source>
        <translation>Fingerabdrücke</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="156"/>
        <source>MD5 fingerprint</source>
        <translation>MD5-Fingerabdruck</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="53"/>
        <source>en_US</source>
        <comment>the locale of this translation&apos;s dates</comment>
        <translation>de_DE</translation>
    </message>
</context>
<context>
    <name>CheckCertDlg</name>
    <message>
        <location filename="../cert_dlgs.cpp" line="48"/>
        <source>Certificate for &apos;%1&apos;</source>
        <translation>Zertifikat für &apos;%1&apos;</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="57"/>
        <source>The security certificate was issued by a trusted certificate authority.</source>
        <translation>Das Sicherheitszertifikat wurde von einer vertrauenswürdigen Zertifizierungsstelle ausgestellt.</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="58"/>
        <source>The security certificate was issued by an untrusted certificate authority.</source>
        <translation>Das Sicherheitszertifikat wurde von einer nicht vertrauenswürdigen Zertifizierungsstelle ausgestellt.</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="59"/>
        <source>Date of the certificate is valid.</source>
        <translation>Das Zertifikat ist zeitlich gültig.</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="60"/>
        <source>The security certificate is not valid yet or its validity has already expired.</source>
        <translation>Das Sicherheitszertifikat ist noch nicht gültig oder bereits abgelaufen.</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="62"/>
        <source>The name referred in the certificate matches the server&apos;s name.</source>
        <translation>Der Name im Zertifikat stimmt mit dem Namen des Servers überein.</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="63"/>
        <source>The name referred in the certificate does not match with the server&apos;s name.</source>
        <translation>Der Name im Zertifikat stimmt nicht mit dem Namen des Servers überein.</translation>
    </message>
</context>
<context>
    <name>CheckCertificate</name>
    <message>
        <location filename="../cert_dlgs.cpp" line="41"/>
        <source>Certificate for &apos;%1&apos;</source>
        <translation>Zertifikat für &apos;%1&apos;</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="24"/>
        <source>An error occurred while checking the certificate root.</source>
        <translation>Bei der Prüfung der Zertifikatswurzel ist ein Fehler aufgetreten.</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="26"/>
        <source>An error occurred while checking the certificate CN.</source>
        <translation>Bei der Prüfung des Zertifikatsnamens (CN) ist ein Fehler aufgetreten.</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="28"/>
        <source>An error occurred while checking the certificate chain&apos;s validity.</source>
        <translation>Bei der Prüfung der Gültigkeit der Zertifikatskette ist ein Fehler aufgetreten.</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="30"/>
        <source>Unable to check whether the VPN server&apos;s security certificate has or has not been revoked.</source>
        <translation>Es kann nicht geprüft werden, ob das Sicherheitszertifikat des VPN-Servers widerrufen wurde.</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="67"/>
        <location filename="../check_cert.cpp" line="73"/>
        <source>Unable to check the server certificate.</source>
        <translation>Das Serverzertifikat kann nicht geprüft werden.</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="78"/>
        <source>&lt;nobr&gt;Validity of the security certificate has been revoked!&lt;br&gt;VPN servers with revoked security certificates are not trusted.&lt;/nobr&gt;</source>
        <translation>Das Sicherheitszertifikat wurde widerrufen!&lt;br&gt;VPN-Servern mit widerrufenen Sicherheitszertifikaten wird nicht vertraut.</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="83"/>
        <source>Unable to get fingerprint of the server certificate.</source>
        <translation>Der Fingerabdruck des Serverzertifikats kann nicht ermittelt werden.</translation>
    </message>
</context>
<context>
    <name>Config</name>
    <message>
        <location filename="../config.cpp" line="52"/>
        <source>Cannot read user configuration.</source>
        <translation>Die Benutzerkonfiguration kann nicht gelesen werden.</translation>
    </message>
    <message>
        <location filename="../config.cpp" line="66"/>
        <source>Cannot read persistent configuration.</source>
        <translation>Die dauerhafte Konfiguration kann nicht gelesen werden.</translation>
    </message>
    <message>
        <location filename="../config.cpp" line="81"/>
        <source>Cannot save user configuration.</source>
        <translation>Die Benutzerkonfiguration kann nicht gespeichert werden.</translation>
    </message>
    <message>
        <location filename="../config.cpp" line="87"/>
        <source>Cannot save persistent configuration.</source>
        <translation>Die dauerhafte Konfiguration kann nicht gespeichert werden.</translation>
    </message>
    <message>
        <source>The store of accepted server certificates &quot;%1&quot; cannot be read: %2.

Until it can be read, you are asked about every server&apos;s certificate again, and no answer is saved.</source>
        <translation>Der Speicher der angenommenen Serverzertifikate „%1“ kann nicht gelesen werden: %2.

Bis er gelesen werden kann, werden Sie zu jedem Serverzertifikat erneut gefragt, und keine Antwort wird gespeichert.</translation>
    </message>
    <message>
        <source>The store of accepted server certificates &quot;%1&quot; cannot be saved: %2.

Your answers hold until Vantrel VPN Client ends; unless a later save succeeds, you are asked about those servers again after that.</source>
        <translation>Der Speicher der angenommenen Serverzertifikate „%1“ kann nicht gespeichert werden: %2.

Ihre Antworten gelten, bis der Vantrel VPN-Client beendet wird; gelingt bis dahin kein späteres Speichern, werden Sie danach zu diesen Servern erneut gefragt.</translation>
    </message>
</context>
<context>
    <name>ConnectDlg</name>
    <message>
        <location filename="../connect_dlg.cpp" line="176"/>
        <source>Disconnected</source>
        <translation>Getrennt</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="181"/>
        <source>Connecting...</source>
        <translation>Verbindung wird hergestellt...</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="186"/>
        <source>Connected to &apos;%1&apos; in persistent mode (client in LAN)</source>
        <translation>Verbunden mit &apos;%1&apos; im dauerhaften Modus (Client im LAN)</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="188"/>
        <source>Connected to &apos;%1&apos; in persistent mode</source>
        <translation>Verbunden mit &apos;%1&apos; im dauerhaften Modus</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="190"/>
        <source>Connected to &apos;%1&apos; (client in LAN)</source>
        <translation>Verbunden mit &apos;%1&apos; (Client im LAN)</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="192"/>
        <source>Connected to &apos;%1&apos;</source>
        <translation>Verbunden mit &apos;%1&apos;</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="197"/>
        <source>Disconnecting...</source>
        <translation>Verbindung wird getrennt...</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp"/>
        <source>This VPN connection was made by another user. Only that user or an administrator can disconnect it.</source>
        <translation>Diese VPN-Verbindung wurde von einem anderen Benutzer hergestellt. Nur dieser Benutzer oder ein Administrator kann sie trennen.</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp"/>
        <source>The Vantrel VPN Client Service refused to disconnect.</source>
        <translation>Der Vantrel VPN-Client-Dienst hat das Trennen abgelehnt.</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp"/>
        <source>The connection attempt to &apos;%1&apos; has ended, so the answer to its certificate question was not used. The persistent connection saved for it could not be taken back; an administrator should check the persistent configuration.</source>
        <translation>Der Verbindungsversuch zu &apos;%1&apos; ist beendet, daher wurde die Antwort auf seine Zertifikatsfrage nicht verwendet. Die dafür gespeicherte dauerhafte Verbindung konnte nicht zurückgenommen werden; ein Administrator sollte die dauerhafte Konfiguration prüfen.</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp"/>
        <source>The connection attempt to &apos;%1&apos; has ended, so the answer to its certificate question was not used. The persistent configuration was not changed.</source>
        <translation>Der Verbindungsversuch zu &apos;%1&apos; ist beendet, daher wurde die Antwort auf seine Zertifikatsfrage nicht verwendet. Die dauerhafte Konfiguration wurde nicht geändert.</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp"/>
        <source>The connection attempt to &apos;%1&apos; has ended, so the answer to its certificate question was not used.</source>
        <translation>Der Verbindungsversuch zu &apos;%1&apos; ist beendet, daher wurde die Antwort auf seine Zertifikatsfrage nicht verwendet.</translation>
    </message>
</context>
<context>
    <name>ComConfig</name>
    <message>
        <location filename="../com_config.cpp" line="17"/>
        <source>You are not authorised to change the persistent VPN connection of this computer.</source>
        <translation>Sie sind nicht berechtigt, die dauerhafte VPN-Verbindung dieses Computers zu ändern.</translation>
    </message>
    <message>
        <location filename="../com_config.cpp" line="18"/>
        <source>Cannot start tvxadm due to error: %1</source>
        <translation>tvxadm kann wegen eines Fehlers nicht gestartet werden: %1</translation>
    </message>
    <message>
        <location filename="../com_config.cpp" line="19"/>
        <source>Incorrect version of the Vantrel VPN Client Admin Config API (%1).&lt;br&gt;Please reinstall Vantrel VPN Client to solve this problem.</source>
        <translation>Falsche Version der Admin-Config-API des Vantrel VPN-Clients (%1).&lt;br&gt;Bitte installieren Sie den Vantrel VPN-Client neu, um dieses Problem zu beheben.</translation>
    </message>
    <message>
        <location filename="../com_config.cpp" line="22"/>
        <source>Call of tvxadm failed due to error: %1</source>
        <translation>Aufruf von tvxadm wegen eines Fehlers fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>No authentication agent is running, so no administrator&apos;s password can be asked for. Log in to a desktop session that runs a polkit authentication agent and try again.</source>
        <translation>Es läuft kein Authentifizierungsagent, daher kann nicht nach dem Kennwort eines Administrators gefragt werden. Melden Sie sich an einer Desktop-Sitzung mit einem polkit-Authentifizierungsagenten an und versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>cannot run %1: %2</source>
        <translation>%1 kann nicht ausgeführt werden: %2</translation>
    </message>
    <message>
        <source>no process can be started: %1</source>
        <translation>kein Prozess kann gestartet werden: %1</translation>
    </message>
    <message>
        <source>exit status %1</source>
        <translation>Exit-Status %1</translation>
    </message>
    <message>
        <source>ended by signal %1</source>
        <translation>durch Signal %1 beendet</translation>
    </message>
    <message>
        <source>the helper closed its output but did not end</source>
        <translation>das Hilfsprogramm hat seine Ausgabe geschlossen, sich aber nicht beendet</translation>
    </message>
    <message>
        <source>cannot write to the helper</source>
        <translation>an das Hilfsprogramm kann nicht geschrieben werden</translation>
    </message>
    <message>
        <source>not an answer</source>
        <translation>keine gültige Antwort</translation>
    </message>
    <message>
        <source>the helper ended</source>
        <translation>das Hilfsprogramm wurde beendet</translation>
    </message>
</context>
<context>
    <name>PersistentDlg</name>
    <message>
        <location filename="../persistent_dlg.cpp" line="34"/>
        <source>Persistent VPN connection can be established only by an administrator.</source>
        <translation>Eine dauerhafte VPN-Verbindung kann nur ein Administrator herstellen.</translation>
    </message>
    <message>
        <location filename="../persistent_dlg.cpp" line="63"/>
        <source>Persistent VPN connection can be disconnected only by an administrator.</source>
        <translation>Eine dauerhafte VPN-Verbindung kann nur ein Administrator trennen.</translation>
    </message>
    <message>
        <location filename="../persistent_dlg.cpp" line="68"/>
        <source>Do you really want to disconnect persistent VPN connection?</source>
        <translation>Möchten Sie die dauerhafte VPN-Verbindung wirklich trennen?</translation>
    </message>
    <message>
        <location filename="../persistent_dlg.cpp" line="24"/>
        <source>Cannot save persistent configuration.</source>
        <translation>Die dauerhafte Konfiguration kann nicht gespeichert werden.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <location filename="../gui_helpers.cpp" line="106"/>
        <source>Vantrel VPN Client</source>
        <translation>Vantrel VPN-Client</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="27"/>
        <source>Connection established successfully</source>
        <translation>Verbindung erfolgreich hergestellt</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="28"/>
        <source>Unable to register VPN connection</source>
        <translation>VPN-Verbindung kann nicht registriert werden</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="29"/>
        <source>Unable to add route</source>
        <translation>Route kann nicht hinzugefügt werden</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="30"/>
        <source>Call to VVpnSecretStartSending() failed</source>
        <translation>Aufruf von VVpnSecretStartSending() fehlgeschlagen</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="31"/>
        <source>Call to VVpnSecretStopSending() failed</source>
        <translation>Aufruf von VVpnSecretStopSending() fehlgeschlagen</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="32"/>
        <source>Protocol version of the VPN client is too low</source>
        <translation>Die Protokollversion des VPN-Clients ist zu niedrig</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="33"/>
        <source>Protocol version of the VPN server is too low</source>
        <translation>Die Protokollversion des VPN-Servers ist zu niedrig</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="34"/>
        <source>Unable to negotiate VPN protocol version</source>
        <translation>VPN-Protokollversion kann nicht ausgehandelt werden</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="35"/>
        <source>Operation aborted</source>
        <translation>Vorgang abgebrochen</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="36"/>
        <source>Connection closed</source>
        <translation>Verbindung geschlossen</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="37"/>
        <source>The response received is not &apos;OK&apos;</source>
        <translation>Die empfangene Antwort ist nicht &apos;OK&apos;</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="38"/>
        <source>Operation timeout</source>
        <translation>Zeitüberschreitung des Vorgangs</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="39"/>
        <source>An unexpected network error. Try to reconnect.</source>
        <translation>Ein unerwarteter Netzwerkfehler. Versuchen Sie, die Verbindung neu herzustellen.</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="40"/>
        <source>Incorrect length of the message</source>
        <translation>Falsche Länge der Nachricht</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="41"/>
        <source>Invalid order of the old cipher</source>
        <translation>Ungültige Reihenfolge der alten Verschlüsselung</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="42"/>
        <source>Authentication failed</source>
        <translation>Authentifizierung fehlgeschlagen</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="43"/>
        <source>The VPN server is not responding</source>
        <translation>Der VPN-Server antwortet nicht</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="44"/>
        <source>Connection refused by server</source>
        <translation>Verbindung vom Server abgelehnt</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="45"/>
        <source>Unable to establish data tunnel (UDP traffic is probably blocked)</source>
        <translation>Datentunnel kann nicht aufgebaut werden (UDP-Verkehr ist wahrscheinlich blockiert)</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="46"/>
        <source>Unable to resolve server name</source>
        <translation>Servername kann nicht aufgelöst werden</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="47"/>
        <source>Call to socket() failed</source>
        <translation>Aufruf von socket() fehlgeschlagen</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="48"/>
        <source>Unable to connect to VPN server</source>
        <translation>Verbindung zum VPN-Server kann nicht hergestellt werden</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="49"/>
        <source>The message buffer is too small</source>
        <translation>Der Nachrichtenpuffer ist zu klein</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="50"/>
        <source>A problem with VPN server&apos;s certificate has occurred</source>
        <translation>Es ist ein Problem mit dem Zertifikat des VPN-Servers aufgetreten</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="51"/>
        <source>Out of memory</source>
        <translation>Nicht genügend Arbeitsspeicher</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="52"/>
        <source>Connection from your IP address already exists on the VPN server</source>
        <translation>Auf dem VPN-Server besteht bereits eine Verbindung von Ihrer IP-Adresse</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="53"/>
        <location filename="../gui_helpers.cpp" line="131"/>
        <source>Unknown error</source>
        <translation>Unbekannter Fehler</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="109"/>
        <source>The Vantrel VPN Client Service is not running.</source>
        <translation>Der Vantrel VPN-Client-Dienst läuft nicht.</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="121"/>
        <source>Internal error in communication with the Vantrel VPN Client Service.</source>
        <translation>Interner Fehler bei der Kommunikation mit dem Vantrel VPN-Client-Dienst.</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="123"/>
        <source>Unknown error.</source>
        <translation>Unbekannter Fehler.</translation>
    </message>
    <message>
        <source>%1: the VPN adapter %2 is missing or cannot be used; an administrator makes it again with &quot;systemctl restart vantrel-adapter@%2&quot;</source>
        <translation>%1: Der VPN-Adapter %2 fehlt oder ist nicht nutzbar; ein Administrator legt ihn mit &quot;systemctl restart vantrel-adapter@%2&quot; wieder an</translation>
    </message>
    <message>
        <source>The certificate of the control server &apos;%1&apos; was refused. To be asked again, choose Exit in the menu of the tray icon and start Vantrel VPN Client again.</source>
        <translation>Das Zertifikat des Steuerservers &apos;%1&apos; wurde abgelehnt. Um erneut gefragt zu werden, wählen Sie im Menü des Symbols im Infobereich „Beenden“ und starten Sie den Vantrel VPN-Client erneut.</translation>
    </message>
    <message>
        <source>it does not exist</source>
        <translation>es ist nicht vorhanden</translation>
    </message>
    <message>
        <source>permission denied</source>
        <translation>Zugriff verweigert</translation>
    </message>
    <message>
        <source>it is a folder, not a file</source>
        <translation>es ist ein Ordner, keine Datei</translation>
    </message>
    <message>
        <source>it is not a regular file</source>
        <translation>es ist keine gewöhnliche Datei</translation>
    </message>
    <message>
        <source>it is a symbolic link</source>
        <translation>es ist ein symbolischer Link</translation>
    </message>
    <message>
        <source>the file is too large</source>
        <translation>die Datei ist zu groß</translation>
    </message>
    <message>
        <source>the disk is full</source>
        <translation>der Datenträger ist voll</translation>
    </message>
    <message>
        <source>the file system is read-only</source>
        <translation>das Dateisystem ist schreibgeschützt</translation>
    </message>
    <message>
        <source>another session of yours keeps it locked</source>
        <translation>eine andere Ihrer Sitzungen hält ihn gesperrt</translation>
    </message>
    <message>
        <source>it is not a program</source>
        <translation>es ist kein Programm</translation>
    </message>
    <message>
        <source>system error %1</source>
        <translation>Systemfehler %1</translation>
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
        <translation>Version des Vantrel VPN-Clients anzeigen.</translation>
    </message>
    <message>
        <source>Show only tray icon.</source>
        <comment>command line &apos;/tray&apos;</comment>
        <translation>Nur das Symbol im Infobereich anzeigen.</translation>
    </message>
    <message>
        <source>Show the debug window as well (after an option, or alone).</source>
        <comment>command line &apos;debug&apos;</comment>
        <translation>Auch das Debug-Fenster anzeigen (nach einer Option oder allein).</translation>
    </message>
    <message>
        <source>Print this help or the version on the terminal.</source>
        <comment>command line &apos;--help&apos;, &apos;--version&apos;</comment>
        <translation>Diese Hilfe oder die Version im Terminal ausgeben.</translation>
    </message>
    <message>
        <source>Version: %1</source>
        <translation>Version: %1</translation>
    </message>
    <message>
        <source>unset</source>
        <comment>an environment variable without a value</comment>
        <translation>nicht gesetzt</translation>
    </message>
    <message>
        <source>no display to show the tray icon on (DISPLAY=%1, WAYLAND_DISPLAY=%2): start it in a graphical session; &quot;tvxgui --help&quot; shows the options</source>
        <translation>keine Anzeige für das Symbol im Infobereich (DISPLAY=%1, WAYLAND_DISPLAY=%2): starten Sie es in einer grafischen Sitzung; „tvxgui --help“ zeigt die Optionen</translation>
    </message>
    <message>
        <source>unexpected command line &quot;%1&quot;</source>
        <translation>unerwartete Befehlszeile „%1“</translation>
    </message>
</context>
<context>
    <name>SettingsDlg</name>
    <message>
        <source>Vantrel VPN Client Settings</source>
        <translation>Einstellungen des Vantrel VPN-Clients</translation>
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
    <message>
        <source>Connecting...</source>
        <translation>Verbindung wird hergestellt...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Verbindung wird getrennt...</translation>
    </message>
    <message>
        <source>lost connection with VPN Client Service</source>
        <translation>Verbindung zum VPN-Client-Dienst verloren</translation>
    </message>
</context>
<context>
    <name>TCertErrorDlg</name>
    <message>
        <location filename="../forms/cert_error_dlg.ui" line="6"/>
        <source>Server Certificate</source>
        <translation>Serverzertifikat</translation>
    </message>
    <message>
        <location filename="../forms/cert_error_dlg.ui" line="36"/>
        <source>Unable to check whether the VPN server&apos;s security certificate has or has not been revoked.</source>
        <translation>Es kann nicht geprüft werden, ob das Sicherheitszertifikat des VPN-Servers widerrufen wurde.</translation>
    </message>
    <message>
        <location filename="../forms/cert_error_dlg.ui" line="60"/>
        <source>Yes</source>
        <translation>Ja</translation>
    </message>
    <message>
        <location filename="../forms/cert_error_dlg.ui" line="66"/>
        <source>No</source>
        <translation>Nein</translation>
    </message>
    <message>
        <location filename="../forms/cert_error_dlg.ui" line="73"/>
        <source>View Certificate...</source>
        <translation>Zertifikat anzeigen...</translation>
    </message>
</context>
<context>
    <name>TCertificateDlg</name>
    <message>
        <location filename="../forms/certificate_dlg.ui" line="6"/>
        <source>Certificate</source>
        <translation>Zertifikat</translation>
    </message>
    <message>
        <location filename="../forms/certificate_dlg.ui" line="14"/>
        <source>Object</source>
        <translation>Objekt</translation>
    </message>
    <message>
        <location filename="../forms/certificate_dlg.ui" line="15"/>
        <source>Value</source>
        <translation>Wert</translation>
    </message>
    <message>
        <location filename="../forms/certificate_dlg.ui" line="28"/>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
<context>
    <name>TCheckCertDlg</name>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="6"/>
        <source>Server Certificate</source>
        <translation>Serverzertifikat</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="28"/>
        <source>Difficulties with VPN server&apos;s identity occurred while establishing a secured connection:</source>
        <translation>Beim Aufbau der gesicherten Verbindung gab es Probleme mit der Identität des VPN-Servers:</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="65"/>
        <source>The security certificate has been changed since the last check. Examine the certificate carefully and/or contact the server administrator.</source>
        <translation>Das Sicherheitszertifikat hat sich seit der letzten Prüfung geändert. Prüfen Sie das Zertifikat sorgfältig und/oder wenden Sie sich an den Administrator des Servers.</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="85"/>
        <source>Trust</source>
        <translation>Vertrauen</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="105"/>
        <source>Expire</source>
        <translation>Gültigkeit</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="125"/>
        <source>Match</source>
        <translation>Name</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="140"/>
        <source>View the certificate to decide whether or not the VPN server will be trusted. If you continue, the certificate will be saved as trusted and you will not be asked to check its trustworthiness any longer.&lt;nobr&gt;&lt;br&gt;&lt;br&gt;Do you want to continue?&lt;/nobr&gt;</source>
        <translation>Sehen Sie sich das Zertifikat an, um zu entscheiden, ob dem VPN-Server vertraut werden soll. Wenn Sie fortfahren, wird das Zertifikat als vertrauenswürdig gespeichert, und Sie werden nicht mehr nach seiner Vertrauenswürdigkeit gefragt.&lt;nobr&gt;&lt;br&gt;&lt;br&gt;Möchten Sie fortfahren?&lt;/nobr&gt;</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="162"/>
        <source>Yes</source>
        <translation>Ja</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="168"/>
        <source>No</source>
        <translation>Nein</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="175"/>
        <source>View Certificate...</source>
        <translation>Zertifikat anzeigen...</translation>
    </message>
</context>
<context>
    <name>TConnectDlg</name>
    <message>
        <location filename="../forms/connect_dlg.ui" line="9"/>
        <source>Vantrel VPN Client</source>
        <translation>Vantrel VPN-Client</translation>
    </message>
    <message>
        <location filename="../forms/connect_dlg.ui" line="54"/>
        <source>Disconnected</source>
        <translation>Getrennt</translation>
    </message>
    <message>
        <location filename="../forms/connect_dlg.ui" line="120"/>
        <source>Connect</source>
        <translation>Verbinden</translation>
    </message>
    <message>
        <location filename="../forms/connect_dlg.ui" line="126"/>
        <source>Disconnect</source>
        <translation>Trennen</translation>
    </message>
</context>
<context>
    <name>TCredentialsWnd</name>
    <message>
        <location filename="../forms/credentials_wnd.ui" line="14"/>
        <source>Server:</source>
        <translation>Server:</translation>
    </message>
    <message>
        <location filename="../forms/credentials_wnd.ui" line="30"/>
        <source>Username:</source>
        <translation>Benutzername:</translation>
    </message>
    <message>
        <location filename="../forms/credentials_wnd.ui" line="40"/>
        <source>Password:</source>
        <translation>Kennwort:</translation>
    </message>
    <message>
        <location filename="../forms/credentials_wnd.ui" line="52"/>
        <source>Save password</source>
        <translation>Kennwort speichern</translation>
    </message>
    <message>
        <location filename="../forms/credentials_wnd.ui" line="57"/>
        <source>Persistent connection</source>
        <translation>Dauerhafte Verbindung</translation>
    </message>
</context>
<context>
    <name>VDummyLineEdit</name>
    <message>
        <location filename="../vwidgets.cpp" line="24"/>
        <source>[To change this setting, click here]</source>
        <translation>[Klicken Sie hier, um diese Einstellung zu ändern]</translation>
    </message>
</context>
<context>
    <name>VPwdLineEdit</name>
    <message>
        <location filename="../vwidgets.cpp" line="145"/>
        <source>[To change the saved password, click here]</source>
        <translation>[Klicken Sie hier, um das gespeicherte Kennwort zu ändern]</translation>
    </message>
    <message>
        <location filename="../vwidgets.cpp" line="182"/>
        <source>You have reached the maximum password length.</source>
        <translation>Sie haben die größtmögliche Kennwortlänge erreicht.</translation>
    </message>
</context>
<context>
    <name>_TS_VERSION_APP</name>
    <message>
        <location filename="../ut/ut_regional.cpp" line="29"/>
        <source>9.3.2.0</source>
        <translation>ok</translation>
    </message>
</context>
<context>
    <name>_TS_VERSION_LIBPLUGIN</name>
    <message>
        <location filename="../ut/ut_regional.cpp" line="28"/>
        <source>8.6.12.0</source>
        <translation>ok</translation>
    </message>
</context>
<context>
    <name>HostConfirmation</name>
    <message>
        <location filename="../host_confirmation.cpp"/>
        <source>Port %1</source>
        <translation>Port %1</translation>
    </message>
    <message>
        <location filename="../host_confirmation.cpp"/>
        <source>This server is not known yet:

%1
%2

Fingerprint of its certificate:
%3

Do you trust this server?</source>
        <translation>Dieser Server ist noch nicht bekannt:

%1
%2

Fingerabdruck seines Zertifikats:
%3

Vertrauen Sie diesem Server?</translation>
    </message>
    <message>
        <location filename="../host_confirmation.cpp"/>
        <source>The certificate of this server has changed since it was trusted; another computer may pose as the server:

%1
%2

Fingerprint of the new certificate:
%3

Do you trust the new certificate?</source>
        <translation>Das Zertifikat dieses Servers hat sich geändert, seit ihm vertraut wurde; ein anderer Computer könnte sich als der Server ausgeben:

%1
%2

Fingerabdruck des neuen Zertifikats:
%3

Vertrauen Sie dem neuen Zertifikat?</translation>
    </message>
</context>
</TS>
