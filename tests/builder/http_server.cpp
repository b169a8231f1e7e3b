#include "http_server.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QProcess>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

// Accepts connections and answers each one at most once. It is built on the test thread and moved
// to the server thread before it listens, so its slots and its sockets run there.
class ServerWorker : public QObject {
    Q_OBJECT
public:
    ServerWorker(HttpServer* owner, const TestCertificate* tls) : owner_(owner)
    {
        // With a certificate, a QSslServer does the TLS handshake itself, so accept and answer
        // handle plain bytes in both modes; VerifyNone means clients are not asked for a
        // certificate of their own.
        if (tls) {
            auto* server = new QSslServer(this);
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(tls->certificate);
            config.setPrivateKey(tls->key);
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            server->setSslConfiguration(config);
            server_ = server;
        } else {
            server_ = new QTcpServer(this);
        }
        // Both server kinds emit this signal when nextPendingConnection has a socket to give, so
        // one slot serves HTTP and HTTPS alike.
        connect(server_, &QTcpServer::pendingConnectionAvailable, this, &ServerWorker::accept);
    }

    // Port 0 lets the system choose a free port. A failed listen returns 0, which start turns into
    // false.
    quint16 listen()
    {
        if (!server_->listen(QHostAddress::LocalHost, 0))
            return 0;
        return server_->serverPort();
    }

    void close_all()
    {
        // The listener is closed first, so no new connection can arrive while the existing ones
        // are being dropped.
        server_->close();
        drop_all();
    }

    void drop_all()
    {
        // Sockets are held through QPointer, so one already deleted reads as null and is skipped.
        // abort drops the connection without flushing, which also ends the stalled connections
        // that would never close on their own.
        for (const QPointer<QTcpSocket>& socket : std::as_const(sockets_)) {
            if (socket) {
                socket->abort();
                delete socket.data();
            }
        }
        sockets_.clear();
    }

private:
    void accept()
    {
        // Loops until the queue is empty, because one signal can stand for several waiting
        // connections.
        while (QTcpSocket* socket = server_->nextPendingConnection()) {
            sockets_.append(socket);
            // A request head may arrive over several reads. Each socket gets its own buffer,
            // shared with its lambda, which collects the reads until the blank line that ends the
            // headers appears.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                // The answered property makes each connection answer once. Bytes after the head,
                // such as a body or a second request on a stalled connection, are still buffered
                // but never answered.
                if (end < 0 || socket->property("answered").toBool())
                    return;
                socket->setProperty("answered", true);
                // Only the head is passed, without the final blank line. For example, "GET /a
                // HTTP/1.1\r\nUser-Agent: x" splits into the request line and one header line.
                answer(socket, buffer->left(end));
            });
        }
    }

    void answer(QTcpSocket* socket, const QByteArray& head)
    {
        // Splitting on '\n' leaves a '\r' at the end of each line, and the trimmed calls below
        // remove it.
        const QList<QByteArray> lines = head.split('\n');
        // The fields of the request line are separated by single spaces, so the second field is
        // the path. A malformed line gives an empty path, which then gets the 404 default route.
        const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
        SeenRequest seen;
        seen.path = request_line.value(1);
        for (const QByteArray& line : lines.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            // Header names are compared case-insensitively, and colon > 0 skips lines that have no
            // name. When several User-Agent lines appear, the last one wins.
            if (colon > 0 && line.left(colon).trimmed().toLower() == "user-agent")
                seen.user_agent = line.mid(colon + 1).trimmed();
        }
        // The request is recorded before its route is looked up, so stalled requests still appear
        // in requests() and request_count.
        owner_->record(seen);
        const Route route = owner_->route_for(seen.path);
        // before_headers leaves the connection open and silent until drop_all or close_all aborts
        // it.
        if (route.stall == Route::Stall::before_headers)
            return;

        // For example, status 302 gives "HTTP/1.1 302 Found\r\nConnection: close\r\n" followed by
        // the content type.
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(route.status) + ' '
            + reason(route.status) + "\r\nConnection: close\r\n"
            + "Content-Type: application/octet-stream\r\n";
        // after_body has to leave out Content-Length. Without it a client can only find the end of
        // the body when the connection closes, and this stall never closes the connection.
        const bool with_length = route.send_length && route.stall != Route::Stall::after_body;
        if (with_length)
            reply += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
        if (!route.location.isEmpty())
            reply += "Location: " + route.location + "\r\n";
        reply += "\r\n";
        reply += route.body;
        socket->write(reply);
        // For every other route, disconnectFromHost closes the connection once the written bytes
        // have gone out, which is what ends a body sent without a length.
        if (route.stall != Route::Stall::after_body)
            socket->disconnectFromHost();
    }

    // Gives the reason phrase for the status line; any code not listed gets a generic word.
    static QByteArray reason(int status)
    {
        switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
        }
    }

    HttpServer* owner_;
    QTcpServer* server_ = nullptr;
    // Holds every accepted socket, so drop_all can reach the stalled ones too. Entries are removed
    // only in drop_all.
    QList<QPointer<QTcpSocket>> sockets_;
};

bool make_certificate(const QString& folder, TestCertificate& out, QString& error)
{
    const QString cert_path = folder + QStringLiteral("/cert.pem");
    const QString key_path = folder + QStringLiteral("/key.pem");
    QProcess openssl;
    // The channels are merged, so a failure message also carries what openssl wrote to stderr.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                   key_path, QStringLiteral("-out"), cert_path, QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    // waitForFinished also returns false when openssl could not be started, and errorString then
    // says why.
    if (!openssl.waitForFinished(60'000) || openssl.exitCode() != 0) {
        error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(openssl.readAll())
            + openssl.errorString();
        return false;
    }
    QFile cert(cert_path);
    QFile key(key_path);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the certificate");
        return false;
    }
    // A PEM file that does not parse gives a null certificate or key rather than a failed open,
    // which is why the check below is needed.
    out.certificate = QSslCertificate(cert.readAll(), QSsl::Pem);
    out.key = QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem);
    if (out.certificate.isNull() || out.key.isNull()) {
        error = QStringLiteral("the certificate does not load");
        return false;
    }
    return true;
}

// Changes the process-wide default SSL configuration, so the change reaches only sockets that are
// created after this call and use the default.
void trust_in_this_process(const QSslCertificate& certificate)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(config);
}

// Keeps its own copy of the certificate, so the caller's TestCertificate need not outlive the
// server; tls_ records whether a certificate was given.
HttpServer::HttpServer(const TestCertificate* tls) : tls_(tls != nullptr)
{
    if (tls)
        certificate_ = *tls;
}

HttpServer::~HttpServer()
{
    stop();
}

// The worker is moved to the new thread before the thread starts, so listen runs on the server
// thread. The blocking queued call waits for it to finish, so port_ is set by the time
// invokeMethod returns. It must be called from a thread other than the server thread, or the
// blocking call would never return.
bool HttpServer::start()
{
    thread_ = std::make_unique<QThread>();
    worker_ = new ServerWorker(this, tls_ ? &certificate_ : nullptr);
    worker_->moveToThread(thread_.get());
    thread_->start();
    QMetaObject::invokeMethod(worker_, [this] { port_ = worker_->listen(); },
                              Qt::BlockingQueuedConnection);
    return port_ != 0;
}

void HttpServer::stop()
{
    // A server that was never started, or was already stopped, has nothing to stop.
    if (!thread_)
        return;
    // Closing runs on the server thread, because the listener and the sockets belong to it.
    QMetaObject::invokeMethod(worker_, [this] { worker_->close_all(); },
                              Qt::BlockingQueuedConnection);
    worker_->deleteLater(); // deleted on its own thread as that thread ends
    worker_ = nullptr;
    // quit has to be followed by wait before reset, because destroying a QThread that is still
    // running is not allowed.
    thread_->quit();
    thread_->wait();
    thread_.reset();
}

void HttpServer::drop_connections()
{
    // Unlike stop, this keeps the listener and the thread alive, so later requests are served as
    // usual.
    if (worker_)
        QMetaObject::invokeMethod(worker_, [this] { worker_->drop_all(); },
                                  Qt::BlockingQueuedConnection);
}

QString HttpServer::url(const QString& path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(tls_ ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port_)
        .arg(path);
}

// May be called while the worker is reading routes. A second route for the same path replaces the
// first.
void HttpServer::set_route(const QByteArray& path, const Route& route)
{
    QMutexLocker lock(&mutex_);
    routes_.insert(path, route);
}

// A path with no route gets a 404 with a short body, so an unexpected request still receives an
// answer.
Route HttpServer::route_for(const QByteArray& path) const
{
    QMutexLocker lock(&mutex_);
    const auto found = routes_.constFind(path);
    if (found != routes_.cend())
        return *found;
    Route missing;
    missing.status = 404;
    missing.body = "not here";
    return missing;
}

void HttpServer::record(const SeenRequest& request)
{
    QMutexLocker lock(&mutex_);
    seen_.append(request);
}

// Returns a copy, so the caller can read it while the worker goes on appending.
QList<SeenRequest> HttpServer::requests() const
{
    QMutexLocker lock(&mutex_);
    return seen_;
}

// Matches the path exactly as it was sent, so a query string counts as part of it.
qsizetype HttpServer::request_count(const QByteArray& path) const
{
    QMutexLocker lock(&mutex_);
    return std::count_if(seen_.cbegin(), seen_.cend(),
                         [&path](const SeenRequest& r) { return r.path == path; });
}

#include "http_server.moc"
