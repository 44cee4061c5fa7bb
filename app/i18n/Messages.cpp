/*
 * Holds the interface texts in one array, a row per key with both languages side by side, and
 * turns it into one hash per language. Because both hashes are filled from the same rows, a key
 * cannot exist in one language and be absent from the other. The hashes come back paired with
 * locale names, by which the translation lookup picks a table.
 */
#include "Messages.h"

namespace
{
// Initialised by position, so a row must give the key, then the Chinese, then the English text;
// swapped texts would still compile and show up in the wrong language.
struct Row
{
    // Matched exactly, case included, as in "no_Account". Keep keys to ASCII: they are read here
    // as UTF-8, while translate() reads its argument as Latin-1, and the two agree just for ASCII.
    const char* key;
    const char* zhCN;
    // A row that ends before this text leaves a null pointer, which becomes an empty string in the
    // hash. The lookup would then find the key and return the empty text instead of going on to
    // the fallback.
    const char* enUS;
};

// Both tables, row by row: the key, its Simplified Chinese text and its English text.
constexpr Row rows[] = {
    {"proxy_list_config", "代理列表/配置", "Proxy List / Config"},
    {"process_proxy", "进程代理", "Process proxy"},
    {"price", "价格", "Price"},
    {"api", "API", "API"},
    {"current_lang", "简体中文", "English"},
    {"version_update", "版本更新", "Version Update"},
    {"official_website", "官网地址", "Official Website"},
    {"certification", "实名认证", "Certification"},
    {"logout", "退出登录", "Logout"},
    {"dynamic_residential", "动态住宅", "Rotating Residential"},
    {"static_residential", "静态代理", "Static Residential"},
    {"data_center", "数据中心", "Data Center"},
    {"remain_traffic", "剩余可用流量", "Remaining Traffic"},
    {"remain_ips", "剩余可用IP", "Remaining IPs"},
    {"buy", "购买", "Buy"},
    {"local_ip", "本地IP", "Local IP"},
    {"proxy_ip", "代理IP", "Proxy IP"},
    {"using_proxy_ip", "代理IP使用中...", "Using Proxy IP..."},
    {"connect_tip", "修改配置需要下次连接才会生效", "Modify will take effect next time you connect"},
    {"connecting", "连接中...", "Connecting..."},
    {"login", "登录", "Login"},
    {"login_success", "登录成功", "Login successful"},
    {"register", "注册", "Register"},
    {"register_success", "注册", "Register successful"},
    {"login_tips", "购买立享多重优惠", "Purchase and enjoy multiple discounts"},
    {"register_tips", "新用户注册 最高领", " New user registration can get up to"},
    {"hint_input_account", "请输入账号", "Please enter your account number"},
    {"hint_input_phone", "请输入手机号", "Please enter your phone number"},
    {"hint_input_password", "请输入密码", "Please enter password"},
    {"hint_input_code", "请输入验证码", "Please enter the code"},
    {"get_code", "获取验证码", "Get Code"},
    {"hint_set_password", "请设置登录密码", "Please set login password"},
    {"hint_confirm_password", "请确认登录密码", "Please confirm the login password"},
    {"no_Account", "还没有账号?", "No account yet?"},
    {"register_now", "立即注册", "Register Now"},
    {"forgot_password", "忘记密码", "Forgot password"},
    {"have_account", "已有账号?", "Already have an account?"},
    {"log_in_now", "立即登录", "log in now"},
    {"read_and_agree", "我已阅读并同意", "I have read and agree"},
    {"netvane_agreement", "《NETVANE用户协议》", "《NETVANE User Agreement》"},
    {"save", "保存", "Save"},
    {"not_same_pw", "两次输入密码不一致", "The passwords entered twice are inconsistent"},
    {"reset_pw_success", "重置密码成功", "Password reset successful"},
    {"code_send_success", "验证码已发送", "Verification code has been sent"},
    {"agree_must", "请先阅读并同意用户协议", "Please read and agree to the user agreement first"},
    {"proxy_all_title", "全局代理:  “代理” 整个系统所有应用程序的网络连接", "Global proxy: \"proxy\" the network connection of all applications in the entire system"},
    {"proxy_process_title", "部分进程代理: 仅 “代理” 添加到选项框中的应用程序,其他应用程序使用您的本地网络", "Partial process proxy: Only \"proxy\" applications added to the option box, other applications use your local network"},
    {"proxy_choice_tips", "将.exe文件拖拽到客户端界面或点击【选择文件】进行应用程序的新增", "Drag and drop the. exe file to the client interface or click [Select File] to add an application"},
    // The same hint where programs are executables without ".exe" and shortcuts are .desktop files.
    {"proxy_choice_tips_linux", "将程序或.desktop文件拖拽到客户端界面或点击【选择文件】进行应用程序的新增", "Drag and drop a program or a .desktop file to the client interface or click [Select File] to add an application"},
    {"select_file", "选择文件", "Select File"},
    {"proxy_change_tips", "更改进程加速需要重新连接才可生效，请去重新连接线路", "Changing the process acceleration requires reconnection to take effect. Please try reconnecting the line"},
    {"sure", "确定", "OK"},
    {"cancel", "取消", "Cancel"},
};
} // namespace

QList<QPair<QString, QHash<QString, QString>>> Messages::keys()
{
    QHash<QString, QString> zhCN;
    QHash<QString, QString> enUS;
    // The row "buy" puts "购买" under that key in the first hash and "Buy" in the second. Should a
    // key occur twice, the later row replaces the earlier one in both, since insert overwrites.
    for (const Row& row : rows) {
        zhCN.insert(QString::fromUtf8(row.key), QString::fromUtf8(row.zhCN));
        enUS.insert(QString::fromUtf8(row.key), QString::fromUtf8(row.enUS));
    }
    // These names have to equal what QLocale::name() gives for the supported locales,
    // language_COUNTRY with an underscore; otherwise the exact-name step of the lookup finds
    // nothing.
    return {{QStringLiteral("zh_CN"), zhCN}, {QStringLiteral("en_US"), enUS}};
}
