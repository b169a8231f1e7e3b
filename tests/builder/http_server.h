// A small HTTP and HTTPS server on 127.0.0.1 for the download tests. It runs
// on a thread of its own, so the code under test can block in its nested
// event loop while the server answers, stalls or redirects.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <memory>

class QThread;
class ServerWorker;

struct Route {
    enum class Stall {
        none,
        before_headers, // accept the request, send nothing
        after_body,     // send headers without a length and the body, then nothing
    };
    int status = 200;
    QByteArray body;
    bool send_length = true; // Content-Length; without it the body ends at close
    QByteArray location;     // Location header of a redirect
    Stall stall = Stall::none;
};

struct SeenRequest {
    QByteArray path;
    QByteArray user_agent;
};

// A self-signed certificate for 127.0.0.1, made with openssl in `folder`.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
};
bool make_certificate(const QString& folder, TestCertificate& out, QString& error);

// Adds the certificate to this process's default trust, and to nothing else.
void trust_in_this_process(const QSslCertificate& certificate);

class HttpServer {
public:
    // A plain HTTP server, or an HTTPS one when given a certificate.
    explicit HttpServer(const TestCertificate* tls = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool start();
    void stop(); // closes every connection, stalled ones included
    void drop_connections(); // the same, but goes on listening

    QString url(const QString& path) const; // path begins with "/"
    quint16 port() const { return port_; }

    void set_route(const QByteArray& path, const Route& route);
    QList<SeenRequest> requests() const;
    qsizetype request_count(const QByteArray& path) const;

    // Used by the worker thread.
    Route route_for(const QByteArray& path) const;
    void record(const SeenRequest& request);

private:
    bool tls_;
    TestCertificate certificate_;
    quint16 port_ = 0;
    std::unique_ptr<QThread> thread_;
    ServerWorker* worker_ = nullptr;
    mutable QMutex mutex_;
    QHash<QByteArray, Route> routes_;
    QList<SeenRequest> seen_;
};
