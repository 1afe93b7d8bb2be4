// Frames the portal does not trust (a data: frame, a document the portal shows sandboxed, as it
// would an uploaded file) reach nothing beyond the view: no download without a person's click in
// them, no opened file, no window, no other application. The portal's own pages keep all of it.

#include "PortalWebFixture.h"

namespace ostral {
namespace {

// What a hostile document tries at once, without anybody's click: a download through a link in
// its document, one through a link it never attaches, one of a blob it made, a form posted into
// a new window, a popup, and a new-window link to a file.
constexpr const char* kDriveBy = R"JS(
  function link(href, name, attach) {
    var a = document.createElement('a'); a.href = href; a.download = name;
    if (attach) document.body.appendChild(a);
    a.click();
  }
  link('data:application/octet-stream,echo%20owned', 'evil.desktop', true);
  link('data:text/plain,echo%20owned', 'run-me.sh', false);
  link(URL.createObjectURL(new Blob(['echo owned'])), 'blob.sh', true);
  var popup = window.open('data:application/pdf;base64,JVBERi0xLjQK');
  var f = document.createElement('form'); f.method = 'get'; f.target = '_blank';
  f.action = 'https://example.com/form'; document.body.appendChild(f); f.submit();
  var n = document.createElement('a'); n.target = '_blank'; n.href = 'data:application/pdf;base64,JVBERi0xLjQK';
  document.body.appendChild(n); n.click();
  top.postMessage('tried:' + (popup === null), '*');
)JS";

std::string tried() {
    return "<script>window.tried=[];addEventListener('message',function(e){"
           "if(String(e.data).indexOf('tried:')===0)window.tried.push(e.data);});</script>";
}

TEST_F(PortalWebTest, AForeignFrameGetsNothingWithoutAClick) {
    const std::string script = std::string("<body><script>") + kDriveBy + "</script></body>";
    server_->page(Site::portal, "/upload", "<!doctype html>" + script);
    // A data: frame that frames a blob: document of its own making, which tries the same.
    std::string literal = Json(script).dump();
    for (std::size_t at = literal.find("</"); at != std::string::npos;
         at = literal.find("</", at + 3)) {
        literal.replace(at, 2, "<\\/");
    }
    const std::string nested =
        "<body><script>var frame=document.createElement('iframe');frame.src=URL.createObjectURL("
        "new Blob([" +
        literal + "],{type:'text/html'}));document.body.appendChild(frame);</script></body>";
    server_->page(Site::portal, "/driveby",
                  page(tried() + "<iframe src='" + dataURL(script) +
                       "'></iframe><iframe sandbox='allow-scripts allow-downloads allow-popups "
                       "allow-forms' src='/upload'></iframe><iframe src='" +
                       dataURL(nested) + "'></iframe>"));
    support::LogCapture log;
    open("/driveby");
    ASSERT_TRUE(waitFor([&] { return run("window.tried.length") == 3; }))
        << ::testing::PrintToString(log.messages()) << run("window.tried").dump();
    EXPECT_EQ(run("window.tried"), Json::parse(R"(["tried:true", "tried:true", "tried:true"])"))
        << "a foreign frame's window.open answers null";
    settle(1500ms);
    EXPECT_TRUE(std::filesystem::is_empty(scratch_ / "downloads"))
        << listing(scratch_ / "downloads");
    EXPECT_FALSE(workspace_->touched());
    EXPECT_TRUE(openWindows_.empty());
    EXPECT_TRUE(log.contains("download refused")) << ::testing::PrintToString(log.messages());
}

TEST_F(PortalWebTest, APersonsClickInAForeignFrameSavesItsDownloadAndOpensNothing) {
    const std::string frame =
        "<style>html,body{margin:0;height:100%}a{display:block;width:100%;height:50%}</style>"
        "<a id=save download='notes.txt' href='data:text/plain,notes'>save</a>"
        "<a id=open target=_blank href='data:application/pdf;base64,JVBERi0xLjQK'>open</a>";
    server_->page(Site::portal, "/clicks",
                  page("<style>iframe{width:400px;height:300px;border:0}</style>"
                       "<iframe id=f src='" +
                       dataURL(frame) +
                       "'></iframe>"
                       "<a id=mine download='portal.csv' href='data:text/csv,a,b'>mine</a>"));
    support::LogCapture log;
    open("/clicks");
    settle(500ms);
    const auto folder = scratch_ / "downloads";

    // The upper half of the frame: its download link.
    const Json rect = run("(function(){var r=document.getElementById('f').getBoundingClientRect();"
                          "return [r.left+r.width/2,r.top+r.height/4,r.top+3*r.height/4];})()");
    ASSERT_TRUE(rect.is_array());
    clickAt(rect[0].get<double>(), rect[1].get<double>());
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(folder / "notes.txt"); }))
        << listing(folder) << ::testing::PrintToString(log.messages());

    // The lower half: a new-window link to a PDF, which the portal's own would save and open.
    clickAt(rect[0].get<double>(), rect[2].get<double>());
    settle(1500ms);
    EXPECT_FALSE(workspace_->touched()) << "nothing of a foreign frame is opened or revealed";
    EXPECT_TRUE(openWindows_.empty());
    EXPECT_EQ(listing(folder), "[notes.txt] ");

    // The portal's own scripted download goes on without anybody's click, and so does a file
    // its server sends when a script moves the page there long after any gesture.
    run("document.getElementById('mine').click(); true");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(folder / "portal.csv"); }))
        << listing(folder) << ::testing::PrintToString(log.messages());
    server_->page(Site::portal, "/export", "a,b", "text/csv",
                  {{"Content-Disposition", "attachment; filename=\"export.csv\""}});
    run("setTimeout(function(){ location.href = '/export'; }, 1500); true");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(folder / "export.csv"); }))
        << listing(folder) << ::testing::PrintToString(log.messages());
}

// A frame that moves the whole page elsewhere without a click sends nobody to the browser; the
// portal's own page doing the same still does.
TEST_F(PortalWebTest, AForeignFrameMovingThePageLaunchesNothing) {
    const std::string elsewhere = server_->url(Site::foreign, "/elsewhere");
    server_->page(Site::foreign, "/elsewhere", page("<h1>Elsewhere</h1>"));
    server_->page(Site::portal, "/mover",
                  "<!doctype html><script>top.location = '" + elsewhere + "';</script>");
    server_->page(Site::portal, "/moved",
                  page("<iframe sandbox='allow-scripts allow-top-navigation' src='/mover'>"
                       "</iframe><iframe src=\"data:text/html,<script>top.location='" +
                       elsewhere + "'</script>\"></iframe>"));
    support::LogCapture log;
    open("/moved");
    settle(2000ms);
    EXPECT_TRUE(workspace_->openedURLs.empty()) << ::testing::PrintToString(log.messages());

    run("location.href = '" + elsewhere + "'; true");
    ASSERT_TRUE(waitFor([&] { return !workspace_->openedURLs.empty(); }))
        << ::testing::PrintToString(log.messages())
        << webkit_web_view_get_uri(controller_->webView());
    EXPECT_EQ(workspace_->openedURLs, std::vector<std::string>({elsewhere}));
}

} // namespace
} // namespace ostral
