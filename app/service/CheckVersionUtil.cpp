/*
 * Decides whether the service offers a newer version than the running one and tells the user.
 * Version texts are split into digit strings and pre-release identifiers, so the order is worked
 * out on text and no number can overflow. The check goes from the running version, through one
 * request and a typed reading of its answer, to a comparison that picks the update dialog, the
 * up-to-date message or nothing. The sources must be installed before a check starts, since it
 * calls them at once.
 */
#include "CheckVersionUtil.h"

#include "base/log.h"
#include "http/ApiClient.h"
#include "http/ExResponse.h"
#include "presenter/DialogUtil.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace
{

bool isNumber(const QString& text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return digits.match(text).hasMatch();
}

QString withoutLeadingZeros(const QString& digits)
{
    // Stops before the last digit, so "007" becomes "7" while "000" keeps one "0"; empty text
    // comes back empty.
    qsizetype first = 0;
    while (first < digits.size() - 1 && digits[first] == QLatin1Char('0'))
        ++first;
    return digits.mid(first);
}

// Two numbers without leading zeros: the longer is greater, else the first differing digit decides.
int compareNumbers(const QString& a, const QString& b)
{
    // "10" against "9" is settled here, two digits over one; comparing the texts alone would call
    // "9" the greater.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return QString::compare(a, b);
}

int sign(int value)
{
    return (value > 0) - (value < 0);
}

} // namespace

std::optional<AppVersion> AppVersion::parse(const QString& text)
{
    // The whole text, blanks included, must match: so a blank anywhere fails it. Anchored as a whole,
    // since "$" would also match before a final line break.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9.]*)(?:-([A-Za-z0-9.\\-]*))?(?:\\+([A-Za-z0-9.\\-]+))?")));
    if (text.trimmed().isEmpty())
        return std::nullopt;
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QStringList pieces = match.captured(1).split(QLatin1Char('.'));
    // Numbers the text leaves out keep these zeros: "2.1" becomes 2, 1, 0.
    AppVersion version{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"), std::nullopt};
    QString* numbers[] = {&version.major, &version.minor, &version.patch};
    for (qsizetype index = 0; index < std::min<qsizetype>(3, pieces.size()); ++index) {
        if (!isNumber(pieces[index]))
            return std::nullopt;
        *numbers[index] = withoutLeadingZeros(pieces[index]);
    }
    // The start is -1 when there is no "-" part; the captured text alone would look the same for
    // "1.0" and "1.0-". The latter enters with one empty identifier and is rejected.
    if (match.capturedStart(2) >= 0) {
        const QStringList identifiers = match.captured(2).split(QLatin1Char('.'));
        for (const QString& identifier : identifiers) {
            if (identifier.isEmpty())
                return std::nullopt;
        }
        version.preRelease = identifiers;
    }
    return version;
}

int AppVersion::compare(const AppVersion& a, const AppVersion& b)
{
    for (const auto member : {&AppVersion::major, &AppVersion::minor, &AppVersion::patch}) {
        const int order = compareNumbers(a.*member, b.*member);
        if (order != 0)
            return sign(order);
    }
    if (!a.preRelease || !b.preRelease) {
        if (!a.preRelease && !b.preRelease)
            return 0;
        return a.preRelease ? -1 : 1; // a release is newer than any of its pre-releases
    }
    const QStringList& left = *a.preRelease;
    const QStringList& right = *b.preRelease;
    for (qsizetype index = 0; index < std::min(left.size(), right.size()); ++index) {
        const bool leftNumber = isNumber(left[index]);
        const bool rightNumber = isNumber(right[index]);
        int order = 0;
        // Digits compare by value, so "rc.2" is older than "rc.10": "rc" ties, then one digit is
        // shorter than two. A number ranks below a word, so "1" is older than "beta".
        if (leftNumber && rightNumber)
            order = compareNumbers(withoutLeadingZeros(left[index]), withoutLeadingZeros(right[index]));
        else if (leftNumber != rightNumber)
            order = leftNumber ? -1 : 1;
        else
            order = QString::compare(left[index], right[index]); // by code unit; a prefix is less
        if (order != 0)
            return sign(order);
    }
    // Equal over the shorter list: equal, also when one list is longer.
    return 0;
}

namespace
{

struct Release
{
    QString version;
    bool forced;
    QString notes;
    QString url;
};

std::optional<Release> releaseOf(const ApiResponse& response)
{
    if (!response.data || !response.data->isObject())
        return std::nullopt;
    const QJsonObject payload = response.data->toObject();
    const QJsonValue version = payload.value(QLatin1String("version"));
    const QJsonValue forced = payload.value(QLatin1String("forceUpdate"));
    const QJsonValue notes = payload.value(QLatin1String("updateContent"));
    const QJsonValue url = payload.value(QLatin1String("updateUrl"));
    // A missing key reads as an undefined value, neither string nor bool, so one absent or
    // mistyped field rejects the whole answer.
    if (!version.isString() || !forced.isBool() || !notes.isString() || !url.isString())
        return std::nullopt;
    return Release{version.toString(), forced.toBool(), notes.toString(), url.toString()};
}

void sayLatest()
{
    DialogUtil::showDialog(QStringLiteral("当前已是最新版本"));
}

} // namespace

QCoro::Task<> CheckVersionUtil::checkUpdate(bool showNotForceDialog, bool silent)
{
    const QString runningText = sources.runningVersion();
    const std::optional<AppVersion> running = AppVersion::parse(runningText);
    // Without a readable running version there is nothing to compare with: no request goes out and
    // no message appears, whatever `silent` says.
    if (!running)
        co_return;
    QueryParams query{{QStringLiteral("channelLink"), sources.channelCode()}};
    const ApiResponse response = co_await sources.api().get(QStringLiteral("/client/version/latest"), std::move(query));
    if (ExResponse::isOk(response)) {
        const std::optional<Release> release = releaseOf(response);
        // Set only when the fields were read and the version text parsed, so past the check below
        // `release` holds a value too.
        const std::optional<AppVersion> published = release ? AppVersion::parse(release->version) : std::nullopt;
        if (!published) {
            log().error(QStringLiteral("the latest version's answer cannot be read"));
            if (!silent)
                sayLatest();
            co_return;
        }
        if (AppVersion::compare(*published, *running) > 0) {
            if (release->forced || showNotForceDialog)
                DialogUtil::showUpdateDialog(release->notes, release->forced, release->url);
            // Also reached when the newer version's dialog is held back, so the up-to-date message
            // is not shown in that case.
            co_return;
        }
    }
    if (!silent)
        sayLatest();
}
