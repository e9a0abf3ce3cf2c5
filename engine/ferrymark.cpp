#include "ferrymark.h"

#include <Poco/NObserver.h>
#include <Poco/Net/HTTPSSessionInstantiator.h>
#include <Poco/Net/HTTPSStreamFactory.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/HTTPSessionInstantiator.h>
#include <Poco/Net/HTTPStreamFactory.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/ThreadPool.h>
#include <Poco/URIStreamOpener.h>

#include <openssl/opensslv.h>
#if OPENSSL_VERSION_MAJOR >= 3
#include <openssl/err.h>
#include <openssl/provider.h>
#endif

namespace {

// OpenSSL 3 keeps Blowfish in its legacy provider. A system may lack it; then decryptData refuses
// the documents, and TLS goes on with the default provider, which is loaded all the same. Both stay
// loaded until the exit, and their handles are kept: once OpenSSL's own exit clean-up has freed its
// list of providers, a provider whose handle was dropped is out of reach, and LeakSanitizer takes
// what it holds for leaked.
void loadCipherProviders() {
#if OPENSSL_VERSION_MAJOR >= 3
    struct Providers {
        Providers()
            : legacy(OSSL_PROVIDER_load(nullptr, "legacy")),
              standard(OSSL_PROVIDER_load(nullptr, "default")) {
            // A provider that did not load leaves errors queued on this thread, which a later TLS
            // call here would take for its own.
            ERR_clear_error();
        }
        OSSL_PROVIDER* const legacy;
        OSSL_PROVIDER* const standard;
    };
    static const Providers loaded;
    (void)loaded;
#endif
}

void registerStreamFactories() {
    Poco::URIStreamOpener& opener = Poco::URIStreamOpener::defaultOpener();
    if (!opener.supportsScheme("http"))
        Poco::Net::HTTPStreamFactory::registerFactory();
    if (!opener.supportsScheme("https"))
        Poco::Net::HTTPSStreamFactory::registerFactory();
    // The documents come only over HTTP and HTTPS; a server's redirect must not reach local files.
    if (opener.supportsScheme("file"))
        opener.unregisterStreamFactory("file");
}

} // namespace

Ferrymark::Ferrymark()
    : QObject(nullptr), downloadChunk(this, &Ferrymark::downloadChunkImpl),
      downloadFiles(this, &Ferrymark::downloadFilesImpl),
      initializeSession(this, &Ferrymark::initializeSessionImpl), progressTimer(0, 0),
      settings(Settings::fromEnvironment()) {
    Poco::ThreadPool::defaultPool().addCapacity(20);
    notificationCenter.addObserver(
        Poco::NObserver<Ferrymark, ProgressNotification>(*this, &Ferrymark::onProgressNotification));
    Poco::Net::HTTPSessionFactory::defaultFactory().registerProtocol("http",
                                                                     new Poco::Net::HTTPSessionInstantiator);
    Poco::Net::HTTPSessionFactory::defaultFactory().registerProtocol("https",
                                                                     new Poco::Net::HTTPSSessionInstantiator);
    registerStreamFactories();
    loadCipherProviders();
    Poco::Net::initializeSSL();
}

Ferrymark::~Ferrymark() = default;

QString Ferrymark::getProgressState() const {
    Poco::Mutex::ScopedLock lock(stateMutex);
    // A copy of its own, not a shared one: Qt counts the sharing inside its library, where the
    // thread checks cannot see it, so the text freed by a later write would look like a race.
    return QString(progressState.constData(), progressState.size());
}

void Ferrymark::setProgressState(const QString& word) {
    Poco::Mutex::ScopedLock lock(stateMutex);
    if (progressState != word)
        progressState = word;
}

void Ferrymark::initialize(QObject* window) {
    mainWindow = window;
    bootstrapTask = initializeSession(Poco::Void());
}

void Ferrymark::startDownload() {
    // One download task at a time: a start while one is queued or running starts nothing.
    if (downloadTask && !downloadTask->available())
        return;
    running = true;
    downloadTask = downloadFiles(Poco::Void());
}

void Ferrymark::stopDownload() {
    running = false;
    postReportWithCounts("Stopping download please wait...");
}

void Ferrymark::waitForWorkToStop() {
    // The window is gone, so the bootstrap's outcome no longer matters; a lookup or a document
    // that does not come must not hold the process.
    fetchConnection.cut();
    if (bootstrapTask)
        bootstrapTask->wait();
    if (downloadTask && !downloadTask->available()) {
        running = false;
        downloadTask->wait();
    }
}
