/*
 * Runs PluginHost against real plug-in modules copied into temporary folders and against handlers
 * set directly on a channel. Calls mostly go through call(), which waits for the asynchronous
 * reply and returns it as a plain value to compare. Between them the tests cover how a module's
 * export is named and loaded, when plug-in objects are destroyed, and what a caller receives when
 * a handler answers at once, later, from another thread or not at all.
 */
#include "../support/TestPaths.h"
#include "ChannelCall.h"
#include "PluginHost.h"
#include "../support/StdoutCapture.h"
#include "../support/TaskWait.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>


using namespace netvane::host;

namespace
{
// Turns a wait that runs out into an error with the code "test-timeout", which differs from the
// host's own "no-handler" and "no-reply", so a hang cannot pass for either of them.
MethodReply call(NvRegistrar* registrar, const std::string& channel, const std::string& method,
                 EncodableValue arguments = {})
{
    auto reply = testing::waitFor(invokeMethod(MethodChannel(registrar, channel), method, std::move(arguments)));
    return reply ? *reply : MethodReply::failure("test-timeout", "no reply in time");
}

// Returns void because QVERIFY leaves the function with a plain return when the copy fails.
void copyPlugin(const QString& name, const QDir& to)
{
    QVERIFY(QFile::copy(testing::buildPath("tests/host_plugins/") + name, to.filePath(name)));
}
} // namespace

class TestPluginHost : public QObject
{
    Q_OBJECT

private slots:
    void registrationSymbol_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("symbol");
        // The "lib" prefix, the extension and only the last "_plugin" are dropped, and the
        // remaining words are capitalised and joined: libpx_plugin_plugin.so leaves px_plugin,
        // hence PxPlugin before the fixed ending.
        QTest::newRow("linux tunnel plug-in") << "libpx_plugin_plugin.so" << "PxPluginCApiRegisterWithRegistrar";
        QTest::newRow("windows tunnel plug-in") << "px_plugin_plugin.dll" << "PxPluginCApiRegisterWithRegistrar";
        QTest::newRow("process component") << "libpx_process_plugin.so" << "PxProcessCApiRegisterWithRegistrar";
        QTest::newRow("one word") << "libecho_plugin.so" << "EchoCApiRegisterWithRegistrar";
    }

    void registrationSymbol()
    {
        QFETCH(QString, file);
        QFETCH(QString, symbol);
        QCOMPARE(PluginHost::registrationSymbol(file), symbol);
    }

    void loadsEveryModuleAndReportsFailuresOnOneLineEach()
    {
        QTemporaryDir folder;
        const QDir dir(folder.path());
        copyPlugin(QStringLiteral("libecho_plugin.so"), dir);
        copyPlugin(QStringLiteral("libnoexport_plugin.so"), dir);
        QFile garbage(dir.filePath(QStringLiteral("libgarbage_plugin.so")));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("not a shared object");
        // Closing flushes the text to disk, so the loader meets a file with the right name and
        // unusable content.
        garbage.close();
        QFile notes(dir.filePath(QStringLiteral("README.txt")));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.close();

        PluginHost host;
        // Starts just before loading and finishes right after, so the captured lines are those
        // printed while the modules load.
        StdoutCapture capture(QDir(QDir::tempPath()).filePath(QStringLiteral("netvane_host_stdout.txt")));
        const int registered = host.loadPlugins(folder.path());
        const QStringList lines = capture.finish().split(QLatin1Char('\n'), Qt::SkipEmptyParts);

        QCOMPARE(registered, 1);
        QVERIFY(host.hasHandler("echo"));
        // One line for each of the two bad modules; the echo plug-in and README.txt add none. The
        // checks below also fix the order, garbage before noexport.
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).startsWith(QLatin1String("plug-in libgarbage_plugin.so not loaded")));
        QVERIFY(lines.at(1).contains(QLatin1String("no export NoexportCApiRegisterWithRegistrar")));

        const MethodReply echoed = call(host.programRegistrar(), "echo", "echo", EncodableMap{{"k", EncodableList{1}}});
        QVERIFY(echoed.succeeded());
        QVERIFY(echoed.value == EncodableValue(EncodableMap{{"k", EncodableList{1}}}));
        // Method names are case-sensitive: the handler is reached, but it knows "echo" and not
        // "Echo".
        QCOMPARE(call(host.programRegistrar(), "echo", "Echo").kind, MethodReply::Kind::notImplemented);
    }

    void registrarDestroysPluginObjectsAtTearDown()
    {
        QTemporaryDir folder;
        copyPlugin(QStringLiteral("libecho_plugin.so"), QDir(folder.path()));
        const auto destroyedCount = [](PluginHost& host) {
            const MethodReply reply = call(host.programRegistrar(), "echo", "destroyedCount");
            // A reply without an int32, such as an error, gives -1. If both calls fail, the last
            // check compares -1 with 0 and still fails.
            return reply.value.getIf<int32_t>() ? *reply.value.getIf<int32_t>() : -1;
        };
        int before = 0;
        {
            // The inner scope destroys this host, and with it the plug-in object, before the
            // second host loads the same file.
            PluginHost first;
            QCOMPARE(first.loadPlugins(folder.path()), 1);
            before = destroyedCount(first);
        }
        PluginHost second;
        QCOMPARE(second.loadPlugins(folder.path()), 1);
        // The counter is a variable inside the module, so this also needs the module to stay
        // loaded between the hosts; a fresh copy would start again at 0. Comparing with the
        // earlier reading avoids assuming where the count began.
        QCOMPARE(destroyedCount(second), before + 1);
    }

    void missingHandlerIsAnError()
    {
        PluginHost host;
        const MethodReply reply = call(host.programRegistrar(), "px_plugin", "loadLibrary");
        // A channel nobody listens on gives an error at once distinguishable from notImplemented,
        // which a handler sends for a method it doesn't know.
        QCOMPARE(reply.kind, MethodReply::Kind::error);
        QCOMPARE(reply.errorCode, std::string("no-handler"));
    }

    void repliesNowLaterOrNever()
    {
        PluginHost host;
        // The channel object is a temporary, yet the calls below still reach the handler: the
        // registration belongs to the host, not to the channel.
        MethodChannel(host.programRegistrar(), "test").setMethodCallHandler(
            [](const MethodCall& call, std::unique_ptr<MethodResult> result) {
                if (call.method == "now") {
                    result->success("now");
                } else if (call.method == "later") {
                    // The handler has returned by the time this fires, so the lambda must own the
                    // result. A shared pointer keeps the lambda copyable, which a captured
                    // unique_ptr would not.
                    QTimer::singleShot(20, [result = std::shared_ptr<MethodResult>(std::move(result))] {
                        result->success("later");
                    });
                } else if (call.method == "error") {
                    result->error("E", "failed on purpose");
                }
                // "never": the result is dropped unanswered.
            });

        QVERIFY(call(host.programRegistrar(), "test", "now").value == EncodableValue("now"));
        QVERIFY(call(host.programRegistrar(), "test", "later").value == EncodableValue("later"));
        const MethodReply error = call(host.programRegistrar(), "test", "error");
        QCOMPARE(error.errorCode, std::string("E"));
        QCOMPARE(error.errorMessage, std::string("failed on purpose"));
        // Destroying the unanswered result is what produces this reply, so a caller is not left
        // waiting.
        QCOMPARE(call(host.programRegistrar(), "test", "never").errorCode, std::string("no-reply"));
    }

    void replyFromAnotherThreadArrivesOnTheHostThread()
    {
        PluginHost host;
        QThread worker;
        QObject workerContext;
        // Gives the object the worker's affinity, so the handler's invokeMethod() is queued and
        // its lambda runs on that thread.
        workerContext.moveToThread(&worker);
        worker.start();
        MethodChannel channel(host.programRegistrar(), "threaded");
        channel.setMethodCallHandler([&workerContext](const MethodCall&, std::unique_ptr<MethodResult> result) {
            QMetaObject::invokeMethod(&workerContext, [pending = std::shared_ptr<MethodResult>(std::move(result))] {
                pending->success("from worker");
            });
        });

        QThread* arrivedOn = nullptr;
        EncodableValue value;
        // Called directly instead of through call(), because the callback has to record the thread
        // it runs on.
        channel.invokeMethod("go", {}, [&](MethodReply reply) {
            arrivedOn = QThread::currentThread();
            value = reply.value;
        });
        // Keeps processing events while it waits, which lets a reply posted from the worker be
        // delivered here.
        QTRY_VERIFY(arrivedOn != nullptr);
        QCOMPARE(arrivedOn, QThread::currentThread());
        QVERIFY(value == EncodableValue("from worker"));
        // A QThread must have finished before it is destroyed, so the worker's event loop is
        // stopped and waited for.
        worker.quit();
        worker.wait();
    }

    void handlerCanBeRemoved()
    {
        PluginHost host;
        MethodChannel channel(host.programRegistrar(), "gone");
        channel.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> result) { result->success(); });
        QVERIFY(host.hasHandler("gone"));
        // An empty handler removes the registration, and later calls fail just as if none had been
        // set.
        channel.setMethodCallHandler({});
        QVERIFY(!host.hasHandler("gone"));
        QCOMPARE(call(host.programRegistrar(), "gone", "x").errorCode, std::string("no-handler"));
    }
};

// Provides a QCoreApplication without a GUI; the timer and the queued calls between threads need
// its event handling.
QTEST_GUILESS_MAIN(TestPluginHost)
#include "tst_plugin_host.moc"
